#pragma once

#include <cstddef>

#include <boost/system/error_code.hpp>

#include "base/io_buffer.h"
#include "pump/relay_move_cache.h"

// One step of a tunnel's splice path: splice(2) from a socket into a pipe, or from the
// pipe into the other socket, without blocking and without a copy through user space.
// Only the system calls and what their results mean; what follows each outcome is the
// connection's. A call interrupted by a signal is made again.
class splice_move {
public:
    enum class outcome {
        moved,        // n bytes
        ended,        // the socket's end of stream (fill)
        would_block,  // nothing to read, or no room
        unsupported,  // not on these descriptors: the direction copies from now on
        failed,       // ec says why
    };
    struct result {
        outcome what;
        std::size_t n = 0;
        boost::system::error_code ec;
    };

    // Up to relay_move_cache::kSpliceMoveSize bytes from socket into p (p.held is
    // the caller's to count).
    static result fill(int socket, const relay_move_cache::pipe& p);
    // As much of what p holds (p.held bytes) as socket takes.
    static result empty(const relay_move_cache::pipe& p, int socket);
    // The p.held bytes of p into buf, which must have the room, for a direction that
    // copies from now on; false, with ec, when p gave fewer.
    static bool unload(const relay_move_cache::pipe& p, io_buffer& buf,
                       boost::system::error_code& ec);
};
