#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include "io_buffer.h"

// One move of the copying path: up to a buffer's worth of tunnel bytes, read from
// one stream and written, all of them, to another. The splice path moves bytes
// between descriptors and does not come here.
//
//   from --async_read_some--> buf --write--> to       (an empty buf is read first;
//          moved(read, n)           moved(write, n)     a buf that holds bytes, which
//                                   after each write    the owner read itself, is
//                                                       only written)
//
// A stream that must be read through (TLS) is read here, into a buffer held while
// waiting; a plain socket is waited on by the owner, who takes a buffer only once
// it is readable and reads without blocking. Writes go with async_write, except to
// a plain socket: that one is written without blocking for as long as it has room,
// and a full socket ends the move with would_block at the write step (the owner
// waits for room, without a pending write, and starts a move for the rest).
//
// The owner's observer is asked at each turn:
//   bool moved(relay_move_step, std::size_t n)  n bytes were read or written; false
//                                               ends the move (the owner stopped)
//   WriteStream* target()                       before each write: where to, or null
//                                               to end the move (nowhere to write)
// A move ended by either completes with operation_aborted. Otherwise the move
// completes once, with (error, step): no error once buf is written out, else the
// error of the step that failed, after which nothing more is read or written. buf
// is touched only by this move's steps until the move completes. The handler is
// bound once: each step costs what its async_read_some or async_write costs.
enum class relay_move_step { read, write };

// Whether a stream is written to without blocking and waited on for room (a plain
// socket, switched to non-blocking by its owner) rather than with async_write.
template <class Stream>
struct relay_move_writes_when_ready : std::false_type {};
template <class Protocol, class Executor>
struct relay_move_writes_when_ready<boost::asio::basic_stream_socket<Protocol, Executor>>
    : std::true_type {};

namespace relay_move_detail {

template <class ReadStream, class WriteStream, class Observer>
class op {
public:
    op(ReadStream& from, io_buffer& buf, Observer observer)
        : from_(from), buf_(buf), observer_(std::move(observer)), step_(relay_move_step::read) {}

    // Starts the move.
    template <class Self>
    void operator()(Self& self) {
        if (!buf_.empty()) return write(self);
        from_.async_read_some(boost::asio::buffer(buf_.space(), buf_.space_size()),
                              std::move(self));
    }

    // A read or a write completed.
    template <class Self>
    void operator()(Self& self, const boost::system::error_code& ec, std::size_t n) {
        if (ec) return self.complete(ec, step_);
        if (step_ == relay_move_step::read) {
            buf_.resize(buf_.size() + n);
        } else {
            buf_.consume(n);
        }
        if (!observer_.moved(step_, n)) {
            return self.complete(boost::asio::error::operation_aborted, step_);
        }
        if (buf_.empty()) return self.complete(boost::system::error_code(), step_);
        write(self);
    }

private:
    template <class Self>
    void write(Self& self) {
        step_ = relay_move_step::write;
        WriteStream* to = observer_.target();
        if (!to) return self.complete(boost::asio::error::operation_aborted, step_);
        write(self, *to, relay_move_writes_when_ready<WriteStream>());
    }

    template <class Self>
    void write(Self& self, WriteStream& to, std::false_type) {
        boost::asio::async_write(to, boost::asio::buffer(buf_.data(), buf_.size()),
                                 std::move(self));
    }

    template <class Self>
    void write(Self& self, WriteStream& to, std::true_type) {
        boost::system::error_code ec;
        const std::size_t n = to.write_some(boost::asio::buffer(buf_.data(), buf_.size()), ec);
        (*this)(self, ec, n);
    }

    ReadStream& from_;
    io_buffer& buf_;
    Observer observer_;
    relay_move_step step_;
};

}  // namespace relay_move_detail

// Carries one move from `from` through buf to the observer's target (a stream of
// type WriteStream); handler(error_code, relay_move_step). from and buf must
// outlive the move.
template <class WriteStream, class ReadStream, class Observer, class Handler>
auto async_relay_move(ReadStream& from, io_buffer& buf, Observer observer, Handler&& handler) {
    return boost::asio::async_compose<Handler,
                                      void(boost::system::error_code, relay_move_step)>(
        relay_move_detail::op<ReadStream, WriteStream, Observer>(from, buf, std::move(observer)),
        handler, from);
}
