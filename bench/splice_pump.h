#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// The benchmark relay's data phase: carries bytes unchanged both ways between two
// connected sockets with splice(2), socket -> pipe -> socket, so that the bytes are
// never copied into this process and the relay hop costs as little as the kernel
// allows.
//
//      socket 0 ──splice──> pipe ──splice──> socket 1
//      socket 0 <──splice── pipe <──splice── socket 1
//
// Per direction: wait for readability, take a pipe, move up to kMove bytes into it,
// drain it into the other socket (waiting for writability when that socket's send
// buffer is full), repeat. A direction that finds its source empty gives its (empty)
// pipe back to a small per-thread cache, so an idle tunnel holds no pipe. End of
// stream is passed on as a half-close once every byte before it has been written;
// the pump ends when both directions have ended, or at once on an error, and then
// closes both sockets.
//
// Threading: both sockets must belong to one I/O context run by one thread; every
// member, stop() included, runs on it.
class splice_pump : public std::enable_shared_from_this<splice_pump> {
public:
    // Bytes per splice(2) call and the pipe size asked for.
    static constexpr std::size_t kMove = 256 * 1024;
    // Moves one direction makes before it lets other handlers of the thread run.
    static constexpr int kMovesPerTurn = 16;

    // Side 0 is the first socket, side 1 the second.
    struct totals {
        std::uint64_t from0to1 = 0;
        std::uint64_t from1to0 = 0;
    };
    // Called once, on the pump's thread: "closed" after both ends closed in turn,
    // otherwise what failed.
    typedef std::function<void(const std::string& why, const totals& bytes)> DoneFunc;

    splice_pump(boost::asio::ip::tcp::socket socket0, boost::asio::ip::tcp::socket socket1,
                DoneFunc done);
    ~splice_pump();

    splice_pump(const splice_pump&) = delete;
    splice_pump& operator=(const splice_pump&) = delete;

    // Starts both directions.
    void start();
    // Closes both sockets; the done function runs with why unless it already ran.
    void stop(const std::string& why);
    bool stopped() const { return isStopped; }

private:
    // Bytes from socket `from` into socket 1 - from.
    struct direction {
        int pipeRead = -1;
        int pipeWrite = -1;
        std::size_t inPipe = 0;    // bytes moved into the pipe and not yet out of it
        bool sourceEnded = false;  // end of stream read; passed on once the pipe is empty
        bool ended = false;        // end of stream passed on
        std::uint64_t total = 0;   // bytes read from the source socket so far
    };

    void do_wait_read(int from);
    void do_wait_write(int from);
    void on_ready(int from, const boost::system::error_code& ec);
    // Moves bytes until a socket would block, the direction ends or its turn is over.
    void move(int from);
    void fail(int from, const char* what, int err);
    void releasePipe(direction& d);

    boost::asio::ip::tcp::socket sockets[2];
    direction dirs[2];  // dirs[i]: from socket i into socket 1 - i
    DoneFunc done;
    bool isStopped;
};
