#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rpc/msg_header.h"

// Reassembles gate frames (16-byte header, then the body) from bytes that arrive in
// any split. Pure: no socket, no clock, no log; the caller decides what a result
// means for its link.
//
// A socket reads straight into the reader, so that no byte is copied and no read
// asks for more than the rest of the current header or body:
//
//     frame_reader::span s = reader.space();       // where, and at most how much
//     n = read_some(s.data, s.size);
//     switch (reader.commit(n)) {
//     case frame_reader::NEED_MORE: read again;
//     case frame_reader::FRAME:     use header(), body(), bodyLen(); reader.next();
//     case frame_reader::TOO_LONG:  header().dataLen is the refused length; give up;
//     case frame_reader::NO_MEMORY: the pool had no block for the body; give up;
//     }
//
// Bytes already in memory (tests, fuzz targets) go through feed(), which does the
// same and stops after one whole frame or a failure.
//
// Rules: the body length is the 24-bit number in header bytes 1-3 (byte 0 is
// ignored); a length of MAX_CLIENT_PACK_LEN or more is refused as soon as the 16th
// header byte arrives. A body of at most the buffer size given at construction is
// held in the reader's own buffer; a longer one in a pool block of exactly its
// length (MemPool::instance()), given back by next(), reset() or the destructor.
// A failure is sticky until reset().
//
// Threading: none of its own; one thread at a time.
class frame_reader {
public:
    enum result { NEED_MORE, FRAME, TOO_LONG, NO_MEMORY };

    struct span {
        char* data;
        std::size_t size;
    };

    explicit frame_reader(uint32_t bufferSize);
    ~frame_reader();

    frame_reader(const frame_reader&) = delete;
    frame_reader& operator=(const frame_reader&) = delete;

    // Where the next received bytes go and how many at most: the rest of the header
    // or of the body. Empty after FRAME (until next()) and after a failure.
    span space();
    // n bytes were written at space().data.
    result commit(std::size_t n);
    // Takes bytes from data[used..len) until one frame is whole or the reader fails;
    // used moves past what was taken. NEED_MORE when every byte was taken first.
    result feed(const char* data, std::size_t len, std::size_t& used);

    // The frame after FRAME (header also after TOO_LONG): host order, as decoded.
    const _MsgHeader& header() const { return hdr; }
    // Never null, even for an empty body.
    const char* body() const { return bodyPtr; }
    uint32_t bodyLen() const { return hdr.dataLen; }
    // True while the next bytes belong to a body (false: to a header).
    bool readingBody() const { return st == BODY; }
    // True while the body is held in a pool block rather than the reader's buffer.
    bool bodyInPoolBlock() const { return fromPool; }

    // Gives the body back and starts on the next frame.
    void next();
    // The same, and forgets a failure and any partial frame.
    void reset();

private:
    enum state { HEADER, BODY, WHOLE, FAILED };

    result headerComplete();
    void releaseBody();

    std::vector<char> buffer;
    const uint32_t capacity;
    unsigned char headerBytes[MSG_HEADER_LEN];
    _MsgHeader hdr;
    uint32_t headerGot;
    uint32_t bodyGot;
    char* bodyPtr;
    bool fromPool;
    state st;
    result failure;
};
