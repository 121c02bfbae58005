#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

// One connection through the fault-injecting proxy:
//
//      peer ──(accepted socket, side 0)──► fault_link ──(side 1)──► target
//            ◄──────────── down ─────────            ◄──── down ───
//            ───────────── up ──────────►            ───── up ────►
//
// Per direction one buffer and at most one operation in flight, as in byte_pump: a
// read from one side, then (after the delay, if any) a write of those bytes into the
// other side, then the next read. The faults bend that loop: a paused direction
// starts no read, a dropping one reads and discards, a cut closes both sockets once
// the chosen number of bytes has passed, and a frozen link (black-hole) neither reads
// nor writes again. An end of stream from one side is passed on as a half-close; a
// reset is passed on as a reset.
//
// Threading: both sockets and the timers belong to the proxy's single I/O thread;
// every member, setFaults() and cut() included, runs there.
class fault_link : public std::enable_shared_from_this<fault_link> {
public:
    static constexpr std::size_t kBufferSize = 16384;
    enum : int { up = 0, down = 1 };  // direction index = index of the side read from
    enum class cut_mode { fin, rst };

    // What is done to the bytes of one link.
    struct faults {
        std::chrono::milliseconds delay{0};  // each chunk waits this long before it is written
        bool paused[2] = {false, false};     // no read is started in that direction
        bool drop[2] = {false, false};       // bytes read in that direction are discarded
        std::int64_t cutAt[2] = {-1, -1};    // after this many bytes have passed: cut
        cut_mode cutHow = cut_mode::fin;
    };
    struct counts {
        std::uint64_t passed[2] = {0, 0};   // written on, per direction
        std::uint64_t dropped[2] = {0, 0};  // read and discarded, per direction
    };
    // Called once, on the I/O thread, when both sockets are closed.
    typedef std::function<void(int id, const std::string& why, const counts& bytes)> DoneFunc;

    // accepted must belong to io.
    fault_link(int id, boost::asio::io_context& io, boost::asio::ip::tcp::socket accepted,
               const faults& initial, DoneFunc done);

    fault_link(const fault_link&) = delete;
    fault_link& operator=(const fault_link&) = delete;

    // Connects to the target, then starts both directions.
    void start(const boost::asio::ip::tcp::endpoint& target);
    // Replaces the faults; a paused direction that is resumed reads again, and a cut
    // whose byte has already passed happens at once.
    void setFaults(const faults& f);
    // Closes both sockets now: a FIN to each end (after draining what they still send)
    // or a reset.
    void cut(cut_mode how, const std::string& why);
    // Never reads or writes again; the sockets stay open until stop or cut.
    void freeze();
    // Closes both sockets at once, silently (the proxy is stopping).
    void stop();

    int id() const { return linkId; }
    // Port of the peer's end and of the proxy's end of the accepted connection.
    unsigned short peerPort() const { return acceptedPeerPort; }
    unsigned short localPort() const { return acceptedLocalPort; }
    const counts& bytes() const { return totals; }
    bool frozen() const { return isFrozen; }

private:
    struct direction {
        std::array<char, kBufferSize> buf;
        std::size_t held = 0;  // bytes in buf waiting for their write
        bool busy = false;     // a read, delay or write of this direction is in flight
        bool parked = false;   // held bytes wait for the direction to be resumed
        bool ended = false;    // its source sent end of stream (passed on as a half-close)
    };

    void on_connect(const boost::system::error_code& ec);
    void do_read(int from);
    void on_read(int from, const boost::system::error_code& ec, std::size_t n);
    // Sends the held bytes on unless the faults hold them back.
    void pass_on(int from);
    void on_delay(int from, const boost::system::error_code& ec);
    void do_write(int from);
    void on_write(int from, const boost::system::error_code& ec, std::size_t n);
    // A side reset or failed: pass the reset on.
    void fail(const std::string& why);
    void on_drain_timeout(const boost::system::error_code& ec);
    void finish(const std::string& why);

    const int linkId;
    boost::asio::ip::tcp::socket sockets[2];
    boost::asio::steady_timer delayTimers[2];
    boost::asio::steady_timer drainTimer;
    direction dirs[2];
    faults current;
    counts totals;
    DoneFunc done;
    unsigned short acceptedPeerPort;
    unsigned short acceptedLocalPort;
    bool connected;
    bool isFrozen;
    bool cutting;  // FIN sent, waiting for both ends to finish before closing
    bool closed;
    std::string cutWhy;
};
