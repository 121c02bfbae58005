#pragma once

#include <cstddef>
#include <string>

// The frames of the local control socket (`client status`, `client drain`): each
// request and each answer is one frame,
//
//     4 bytes   payload length N, big-endian, 1 .. the reader's limit
//     N bytes   payload: a request ("status json", "drain") or its answer (text)
//
// Pure: bytes in, payload or failure out; no socket, no clock, no log. The socket
// code collects what arrives and asks decode() whether a whole frame is there; the
// limit keeps what it collects bounded.
//
// Threading: none; static functions of values.
class control_frame {
public:
    enum class result {
        incomplete,  // more bytes are needed
        complete,    // a whole frame starts the bytes
        too_long,    // its length passes the limit: nothing that follows can be trusted
        empty        // a length of 0, which no request or answer has
    };
    static constexpr std::size_t kHeaderSize = 4;

    // One frame carrying payload.
    static std::string encode(const std::string& payload);
    // Looks at the n bytes received so far. complete: the first frame's payload is in
    // payload and its whole size in consumed (bytes after it belong to the next);
    // incomplete: a prefix of a frame that may still be valid; too_long and empty as
    // soon as the header says so, before its payload arrives.
    static result decode(const char* data, std::size_t n, std::size_t limit,
                         std::string& payload, std::size_t& consumed);
};
