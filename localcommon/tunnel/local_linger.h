#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "relay/relay_timings.h"
#include "tunnel/tunnel_host.h"

// The lingering close of a local socket whose tunnel has ended: every byte the relay
// sent is already in the socket, and a close with unread input would be answered by
// a reset that throws the undelivered bytes away. So what the program still sends is
// read and dropped (MSG_TRUNC, no buffer) while the socket waits:
//
//   after a clean end of the relay   end of stream (shutdown(SHUT_WR)) behind the bytes,
//                                    then until the program closes, linger_idle passes
//                                    without input or linger_total in all; then close
//   after a failure of the relay     no end of stream; until the send queue has drained
//                                    (SIOCOUTQ 0, looked at every 2 ms growing to 50 ms)
//                                    or the same limits pass; then a reset (SO_LINGER 0)
//
// The socket is registered with the tunnel's host while it lingers, so that the
// host's end closes it at once (end()).
//
// Threading: a member of its local_relay_connection, on that connection's thread; its
// handlers hold the connection.
class local_linger {
public:
    typedef boost::asio::ip::tcp::socket tcp_socket;
    typedef std::chrono::steady_clock clock;

    // The timer is the connection's own (free once the connection has stopped);
    // timings outlives this object.
    local_linger(boost::asio::steady_timer& timer, const relay_timings& timings);

    local_linger(const local_linger&) = delete;
    local_linger& operator=(const local_linger&) = delete;

    // The lingering close of s (owner's socket) after a clean end of the relay;
    // inputEnded: the program has ended its sending side already (nothing to wait for:
    // closes at once).
    void startClose(tcp_socket& s, bool inputEnded, tunnel_host& host,
                    const std::shared_ptr<local_relay_connection>& owner);
    // After a failure of the relay: resets at once when nothing is left to send.
    void startReset(tcp_socket& s, bool inputEnded, tunnel_host& host,
                    const std::shared_ptr<local_relay_connection>& owner);
    // Ends the lingering close now, as its limits would; nothing when none runs.
    void end();

    // Bytes in sock not yet acknowledged by its peer; 0 on error.
    static int sendQueued(tcp_socket& sock);
    // Closes sock with a reset (SO_LINGER 0).
    static void reset(tcp_socket& sock);

private:
    // Registers with the host and starts; false (and nothing started) when the host
    // is going.
    bool begin(tunnel_host& host, const std::shared_ptr<local_relay_connection>& owner);
    void drain();
    void on_readable(const boost::system::error_code& ec);
    void armTimer();
    void on_timer(const boost::system::error_code& ec);
    void close();

    boost::asio::steady_timer& timer;
    const relay_timings& timings;
    // Once started: the socket, the host it is registered with, and the connection
    // (which each handler holds; registered is the address it is known by).
    tcp_socket* sock = nullptr;
    tunnel_host* host = nullptr;
    std::weak_ptr<local_relay_connection> owner;
    const local_relay_connection* registered = nullptr;
    // Running, since when, and the last progress (input dropped; when it ends with a
    // reset, the send queue shrinking instead).
    bool lingering = false;
    clock::time_point since;
    clock::time_point lastInput;
    // Ends with a reset once the send queue (last seen at lastQueued bytes) is empty,
    // looked at every queuePoll (growing from look to look).
    bool endsWithReset = false;
    int lastQueued = 0;
    std::chrono::milliseconds queuePoll{0};
};
