#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// A fixed byte buffer with a consumed front and a filled back: bytes are appended
// after end_offset_ (read into space(), then resize()) and taken from the front
// (written from data(), then consume()). The storage is allocated once, by the
// constructor, and never grows.
//
// Not thread-safe: one buffer belongs to one direction of one connection, and only
// the single operation in flight for that direction touches it.
class io_buffer {
public:
    typedef std::size_t size_type;

    // capacity bytes of zero-filled storage.
    explicit io_buffer(size_type capacity);

    io_buffer(const io_buffer&) = delete;
    io_buffer& operator=(const io_buffer&) = delete;

    // The bytes held, from begin_offset_.
    std::uint8_t* data() { return storage_.data() + begin_offset_; }
    const std::uint8_t* data() const { return storage_.data() + begin_offset_; }
    // Number of bytes held.
    size_type size() const { return end_offset_ - begin_offset_; }
    bool empty() const { return end_offset_ == begin_offset_; }
    // Length of the storage.
    size_type capacity() const { return storage_.size(); }

    // The free space after end_offset_, where the next read lands.
    std::uint8_t* space() { return storage_.data() + end_offset_; }
    size_type space_size() const { return storage_.size() - end_offset_; }

    // Forgets every byte held: both offsets to 0.
    void clear() { begin_offset_ = end_offset_ = 0; }

    // Makes the content length bytes long, counted from begin_offset_. Held bytes move
    // to the front first when the new length would run past the storage's end.
    // length > capacity() is a programming error: throws std::length_error.
    void resize(size_type length);

    // Drops count bytes from the front. Consuming more than is held is a programming
    // error: throws std::out_of_range.
    void consume(size_type count);

private:
    size_type begin_offset_;
    size_type end_offset_;
    std::vector<std::uint8_t> storage_;
};
