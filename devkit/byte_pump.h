#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "dev_stream.h"

// Carries bytes unchanged in both directions between two connected streams (plain or
// TLS) until either side ends, then closes both and reports once.
//
// A clean end (a FIN, or a TLS close_notify) is passed on as one: each TLS side is
// sent its close_notify, once the write into it that may be in flight is over (a TLS
// stream takes one write at a time, and a shutdown queued behind a write never writes
// its alert), and closed when answered or after kCloseNotifyWait; a plain side is
// closed at once. Any other end (an error, a TLS end without close_notify, stop())
// closes both at once, so that a cut reaches the other side as a cut.
//
// Per direction there is one fixed buffer and at most one operation in flight: a
// read from one socket, then a write of exactly those bytes into the other, then the
// next read. A slow receiver therefore throttles its sender through TCP flow control
// and nothing piles up here.
//
// Threading: both sockets must belong to the same I/O context, and that context must
// be run by one thread; every member runs on it. stop() must be called on it too.
class byte_pump : public std::enable_shared_from_this<byte_pump> {
public:
    static constexpr std::size_t kBufferSize = 16384;
    // How long a clean end waits for the answer to its close_notify.
    static constexpr std::chrono::milliseconds kCloseNotifyWait{1000};

    // Side 0 is the first socket, side 1 the second.
    struct totals {
        std::uint64_t from0to1 = 0;
        std::uint64_t from1to0 = 0;
    };
    // Called once, on the pump's thread, with the reason the pump ended.
    typedef std::function<void(const std::string& why, const totals& bytes)> DoneFunc;

    // One end of the pump.
    struct side {
        dev_stream socket;
        std::string name;   // how the reason of the end names this side ("relay", "a")
        std::string first;  // written into this socket before anything read from the
                            // other side (at most kBufferSize bytes: an answer record)
    };

    byte_pump(side side0, side side1, DoneFunc done);

    byte_pump(const byte_pump&) = delete;
    byte_pump& operator=(const byte_pump&) = delete;

    // Starts both directions.
    void start();
    // Closes both sockets at once; the done function runs with why unless it already ran.
    void stop(const std::string& why);
    bool stopped() const { return isStopped; }

private:
    // Bytes read from socket `from` and on their way into socket 1 - from.
    struct direction {
        std::array<char, kBufferSize> buf;
        std::size_t held = 0;     // bytes in buf, written as one whole
        std::uint64_t total = 0;  // bytes read from the source socket so far
        bool writing = false;     // a write of buf into the other socket is in flight
    };

    // Runs the done function once; false when it already ran.
    bool report(const std::string& why);
    // A side ended cleanly: passed on as a clean end (see above).
    void endCleanly(const std::string& why);
    void sendCloseNotify(int side);
    void on_close_notify(int side);
    void closeSide(int side);
    void closeAll();

    void do_read(int from);
    void on_read(int from, const boost::system::error_code& ec, std::size_t n);
    void do_write(int from);
    void on_write(int from, const boost::system::error_code& ec, std::size_t n);

    dev_stream sockets[2];
    std::string names[2];
    direction dirs[2];  // dirs[i]: from socket i into socket 1 - i
    DoneFunc done;
    bool isStopped;
    // After a clean end: a TLS side's close_notify waits for the write into it.
    bool notifyDue[2] = {false, false};
    bool open[2] = {true, true};
    boost::asio::steady_timer closeTimer;
};
