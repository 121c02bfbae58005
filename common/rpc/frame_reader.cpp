/*
 * A four-state machine turns received bytes into frames: commit() counts header bytes,
 * headerComplete() decodes them and picks the body's storage, and commit() then counts body bytes
 * until the frame is whole. space() and commit() work from the same counters, so each write must
 * be committed before space() is asked again.
 */
#include "rpc/frame_reader.h"

#include <algorithm>
#include <cstring>

#include "pool/boost_mempool.h"

frame_reader::frame_reader(uint32_t bufferSize)
    // At least one byte, so that an empty body is still a valid pointer.
    : buffer(std::max<uint32_t>(bufferSize, 1), 0),
      capacity(bufferSize),
      headerBytes(),
      hdr(),
      headerGot(0),
      bodyGot(0),
      bodyPtr(buffer.data()),
      fromPool(false),
      st(HEADER),
      failure(NEED_MORE) {}

frame_reader::~frame_reader() { releaseBody(); }

frame_reader::span frame_reader::space() {
    switch (st) {
        case HEADER:
            return span{reinterpret_cast<char*>(headerBytes) + headerGot, MSG_HEADER_LEN - headerGot};
        case BODY:
            return span{bodyPtr + bodyGot, hdr.dataLen - bodyGot};
        default:
            return span{nullptr, 0};
    }
}

frame_reader::result frame_reader::commit(std::size_t n) {
    switch (st) {
        case HEADER:
            // Clamped to the room left: a larger n would push the counter past 16 and make the
            // subtraction in space() wrap around.
            headerGot += static_cast<uint32_t>(std::min<std::size_t>(n, MSG_HEADER_LEN - headerGot));
            return headerGot < MSG_HEADER_LEN ? NEED_MORE : headerComplete();
        case BODY:
            bodyGot += static_cast<uint32_t>(std::min<std::size_t>(n, hdr.dataLen - bodyGot));
            if (bodyGot < hdr.dataLen) return NEED_MORE;
            st = WHOLE;
            return FRAME;
        case WHOLE:
            return FRAME;
        case FAILED:
        default:
            return failure;
    }
}

frame_reader::result frame_reader::headerComplete() {
    hdr = DecodeWireHeader(headerBytes);
    // Checked before any allocation, so a refused length never reaches the pool: 0x3FFFFF passes,
    // 0x400000 does not.
    if (hdr.dataLen >= MAX_CLIENT_PACK_LEN) {
        st = FAILED;
        failure = TOO_LONG;
        return failure;
    }
    bodyGot = 0;
    if (hdr.dataLen > capacity) {
        bodyPtr = static_cast<char*>(MemPool::instance().malloc(static_cast<int>(hdr.dataLen)));
        if (!bodyPtr) {
            // Keeps body() non-null; fromPool is still false, so nothing is freed later.
            bodyPtr = buffer.data();
            st = FAILED;
            failure = NO_MEMORY;
            return failure;
        }
        fromPool = true;
    }
    // In BODY an empty body would offer a zero-size span and no byte could ever complete it.
    if (hdr.dataLen == 0) {
        st = WHOLE;
        return FRAME;
    }
    st = BODY;
    return NEED_MORE;
}

frame_reader::result frame_reader::feed(const char* data, std::size_t len, std::size_t& used) {
    while (true) {
        const span s = space();
        // With a 4-byte body and 20 bytes given, the loop takes 16, then 4, and returns FRAME;
        // commit(0) only repeats a standing result.
        if (s.size == 0 || used >= len) {
            // Nothing to take into: whole or failed, or every byte taken.
            return s.size == 0 ? commit(0) : NEED_MORE;
        }
        const std::size_t n = std::min(s.size, len - used);
        std::memcpy(s.data, data + used, n);
        used += n;
        const result r = commit(n);
        if (r != NEED_MORE) return r;
    }
}

void frame_reader::releaseBody() {
    // The pool needs the size used at allocation, so this must run before the next header
    // overwrites hdr.
    if (fromPool) MemPool::instance().free(static_cast<int>(hdr.dataLen), bodyPtr);
    fromPool = false;
    bodyPtr = buffer.data();
}

void frame_reader::next() {
    // After a refused header the start of the next frame is unknown.
    if (st == FAILED) return;
    releaseBody();
    headerGot = 0;
    bodyGot = 0;
    st = HEADER;
}

void frame_reader::reset() {
    releaseBody();
    headerGot = 0;
    bodyGot = 0;
    st = HEADER;
    failure = NEED_MORE;
}
