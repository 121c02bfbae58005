#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "net/accept_pause.h"
#include "net/io_service_pool.h"

class metrics_session;

// The operator's metrics endpoint: a small HTTP server (Boost.Beast) that answers
// GET /metrics with the Prometheus text exposition, for a scraper on a local address.
//
//   scraper --HTTP/1.1--> metrics_server --accept--> metrics_session (one request)
//                                 |                        |
//                                 +-- body() <-------------+ (client_stats' text)
//
// A scraper cannot hold the process up or hold its memory: the request head is
// bounded in size and must arrive within a short deadline, each exchange has one
// deadline for reading and writing, and at most max_sessions exchanges run at once.
// Idle clients cannot lock the real scraper out: when the sessions are full, the
// oldest one that has waited drop_after or longer without sending a whole request
// makes room for the newcomer; when there is none, the newcomer is closed at once.
//
// Threading: start() runs on the owner's thread before anything else; every handler
// of the server and of its sessions runs on the one context it was given (which it
// shares with other work, so nothing here blocks). stop() posts its work there.
// sessions, the acceptor and pauseTimer are touched on that context only.
class metrics_server : public std::enable_shared_from_this<metrics_server> {
public:
    struct limits {
        // Deadline of one exchange, from the accept to the end of the answer.
        std::chrono::milliseconds timeout{10000};
        // Deadline of the request line and headers, from the accept: a scraper sends
        // them at once, so a client that trickles them is not one.
        std::chrono::milliseconds head_timeout{2000};
        // How long a session must have waited for its request before a newcomer may
        // take its place: the newcomer itself needs that long to send its request
        // before the next one could take its place in turn.
        std::chrono::milliseconds drop_after{250};
        // Exchanges at once.
        std::size_t max_sessions = 4;
        // Bytes of a request's line and headers.
        std::size_t max_request = 8192;
    };
    // Makes the text served at /metrics.
    typedef std::function<std::string()> body_source;

    metrics_server(IOService& io, body_source body, const limits& lim);
    metrics_server(IOService& io, body_source body);

    metrics_server(const metrics_server&) = delete;
    metrics_server& operator=(const metrics_server&) = delete;

    // Listens on listen ("127.0.0.1:9464", "[::1]:9464": an IPv6 address in brackets);
    // false, with the reason in error, when it is malformed or cannot be bound.
    bool start(const std::string& listen, std::string& error);
    // Closes the endpoint and every exchange in progress.
    void stop();
    // The bound port (a test binds port 0).
    unsigned short port() const { return boundPort; }
    // Sessions begun so far (a test waits on it to know the order of its connections).
    std::size_t sessionsBegun() const { return begun.load(); }

private:
    friend class metrics_session;

    void do_accept();
    void on_accept(const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket);
    void on_pause_end(const boost::system::error_code& ec);
    void do_stop();
    // Whether the newcomer may have a session: there is room, or the oldest session
    // that has waited drop_after for its request has been closed to make room.
    bool makeRoom();

    IOService& io;
    boost::asio::ip::tcp::acceptor acceptor;
    // Waits after an accept error before the next accept: always half a second.
    boost::asio::steady_timer pauseTimer;
    accept_pause acceptPause{std::chrono::milliseconds(500), std::chrono::milliseconds(500)};
    const body_source body;
    const limits lim;
    unsigned short boundPort;
    // In the order of their accepts, oldest first.
    std::vector<std::weak_ptr<metrics_session>> sessions;
    // Written on the context, read from any thread.
    std::atomic<std::size_t> begun{0};
};
