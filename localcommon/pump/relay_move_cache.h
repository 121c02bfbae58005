#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/system/error_code.hpp>

#include "base/io_buffer.h"

// What one move of tunnel bytes needs while it is in flight, kept per thread: the
// 16 KiB buffers of the copying path and the 256 KiB pipes of the splice path
// (socket -> pipe -> socket). A tunnel takes one when its socket turns readable and
// gives it back when the move is written, so an idle tunnel holds neither, and the
// descriptors of a pipe are only open while bytes move (or while the thread keeps
// the pipe for its next move). Each thread keeps at most kKeep of each; the rest go
// back to the system at once.
//
// Threading: everything here works on the calling thread's own stock, without a
// lock. Both sides of a tunnel run on one thread, so a move takes and gives back on
// the same stock; something given back on another thread (a connection destroyed at
// shutdown) simply lands in that thread's stock, or is freed when the thread's
// stock is gone.
class relay_move_cache {
public:
    // Bytes of one move through a buffer, and the size of each buffer.
    static constexpr std::size_t kMoveSize = 16384;
    // Bytes of one move through a pipe, and the capacity asked for each new pipe
    // (F_SETPIPE_SZ; the default is 64 KiB). Splicing moves page references, not
    // bytes, so a bigger move costs no copy, and a GiB takes a sixteenth of the
    // system calls and reactor rounds that 16 KiB moves take: measured on loopback,
    // 256 KiB moves carry 1.5 - 2.3 times the bytes of 16 KiB moves for half the
    // CPU or less (docs/performance.md). Where the system refuses the capacity (a
    // user over its pipe-page limit), the pipe keeps what it has and moves are
    // simply smaller.
    static constexpr std::size_t kSpliceMoveSize = 262144;
    static constexpr int kPipeSize = 262144;
    // Buffers and pipes kept per thread between moves.
    static constexpr std::size_t kKeep = 4;

    // Gives a buffer back to the stock of the thread that lets it go.
    struct buffer_return {
        void operator()(io_buffer* b) const noexcept;
    };
    typedef std::unique_ptr<io_buffer, buffer_return> buffer_ptr;

    // One pipe and the bytes it holds. Let go empty, it goes back to the stock; let
    // go with bytes in it (a move cut short), it is closed.
    class pipe {
    public:
        pipe() = default;
        ~pipe() { release(); }
        pipe(pipe&& other) noexcept;
        pipe& operator=(pipe&& other) noexcept;
        pipe(const pipe&) = delete;
        pipe& operator=(const pipe&) = delete;

        explicit operator bool() const { return fds[0] >= 0; }
        int readEnd() const { return fds[0]; }
        int writeEnd() const { return fds[1]; }
        // Back to the stock (or closed, see above); afterwards the object is empty.
        void release() noexcept;
        // The hand-over: the read end, with the bytes held, becomes the caller's; the
        // write end is closed, and the object is empty.
        int detachReadEnd() noexcept;

        // Bytes spliced in and not yet out.
        std::size_t held = 0;

    private:
        friend class relay_move_cache;
        int fds[2] = {-1, -1};
    };

    // An empty buffer of kMoveSize bytes.
    static buffer_ptr takeBuffer();
    // A pipe with nothing in it, from the stock or newly opened (non-blocking, closed
    // on exec). False, with the error, when no pipe can be opened (descriptor limit).
    static bool takePipe(pipe& p, boost::system::error_code& ec);
    // The read end of a pipe another instance filled, holding held bytes to write
    // out: p holds it (without a write end; it is closed, never kept, once let go).
    static void adoptPipe(pipe& p, int readEnd, std::size_t held);

    // Process-wide figures (relaxed counters; for tests and reports).
    struct figures {
        std::size_t buffers;          // buffers in existence, held or kept
        std::size_t pipes;            // pipes open, held or kept
        std::uint64_t bufferTakes;    // moves that took a buffer
        std::uint64_t pipeTakes;      // moves that took a pipe
    };
    static figures counts();
};
