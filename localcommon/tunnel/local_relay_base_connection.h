#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/io_service_pool.h"

// The socket half of one side of a tunnel: either a plain TCP socket or a TLS
// stream over one, the timer of the setup watchdog and of the delayed stop, and the
// fields every log line of the connection carries.
//
// Threading: see local_relay_connection, which owns every use of these fields.
class local_relay_base_connection {
public:
    typedef boost::asio::ip::tcp::socket tcp_socket;
    typedef boost::asio::ssl::stream<tcp_socket> ssl_socket;
    typedef std::chrono::steady_clock clock;

    // A TLS stream on io when ctx is given, else a plain socket; peerip:peerport is
    // the other end.
    local_relay_base_connection(IOService& io, boost::asio::ssl::context* ctx,
                                const std::string& peerip, std::int32_t peerport);
    virtual ~local_relay_base_connection();

    local_relay_base_connection(const local_relay_base_connection&) = delete;
    local_relay_base_connection& operator=(const local_relay_base_connection&) = delete;

    // The context this connection's socket and timer live on.
    IOService& getIOService() { return io; }
    // The TCP socket (under the TLS stream when there is one); accepts land here.
    tcp_socket& tcpSocket() { return sslsock ? sslsock->next_layer() : *sock; }
    // Closes the TCP socket, without a TLS close notification.
    void close();

    // Local side, once accepted: its transaction id, and when the accept was (the
    // start of its tunnel's set-up).
    void markAccepted(const std::string& transid, clock::time_point at);
    // The tunnel's transaction id: the key bracket of the connection's log lines.
    const std::string& getKey() const { return key; }
    // The other end: the relay's address, or "127.0.0.1" on the local side.
    const std::string& getPeerIp() const { return peerip; }
    std::int32_t getPeerPort() const { return peerport; }
    // Seconds since the epoch at construction; part of the transaction id.
    std::time_t getCreateTime() const { return createtime; }

protected:
    std::string key;
    const std::string peerip;
    const std::int32_t peerport;
    const std::time_t createtime;
    clock::time_point acceptedAt;
    // One of the two. The plain socket is held in place (no allocation of its own);
    // the TLS stream, over 400 bytes, only on the relay side of a TLS tunnel, so a
    // plain side (every local side, and most relay sides) does not carry its size.
    std::unique_ptr<ssl_socket> sslsock;
    std::optional<tcp_socket> sock;
    boost::asio::steady_timer timer;
    bool stopped;
    // Last setup step or transfer; a monotonic clock, so a wall-clock step cannot
    // fire or starve the watchdog.
    clock::time_point lastactive;
    bool isssl;
    IOService& io;
};
