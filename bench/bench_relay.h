#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dev_listener.h"

// The relay hop of the benchmarks, built so that it is never the bottleneck: every
// tunnel is carried with splice(2) (splice_pump), and nothing is logged per tunnel.
// It serves two kinds of listener in one process, so that every contender crosses
// the same relay:
//
//   handshake listener: the client's relay connections. Reads the 78-byte record,
//       connects to the target that the benchmark gate wrote into the flag, answers
//       with 78 bytes, then carries the tunnel.
//   forward listener: a plain forwarder to one fixed target, for the contenders that
//       speak no relay protocol (socat, haproxy) and for the "no hop" slot.
//   TLS handshake and TLS forward listeners: the same over TLS (certificate and key
//       given), for the rows over TLS; the target side stays plain, and bytes are
//       copied, not spliced (tls_pump).
//
// Threading: one I/O thread of its own runs every listener and tunnel; the counters
// are touched only there. start() and stop() are called from one controlling thread.
class bench_relay {
public:
    typedef boost::asio::ip::tcp::endpoint endpoint;
    struct options {
        std::vector<endpoint> handshake;
        std::vector<std::pair<endpoint, endpoint>> forward;  // listen, target
        std::vector<endpoint> tlsHandshake;
        std::vector<std::pair<endpoint, endpoint>> tlsForward;
        std::string tlsCert;  // PEM chain and key for the TLS listeners
        std::string tlsKey;
    };
    // One printable line per event (listening, failed tunnel, totals at stop).
    typedef std::function<void(const std::string& line)> EventFunc;

    bench_relay(const options& opts, EventFunc events);
    ~bench_relay();

    bench_relay(const bench_relay&) = delete;
    bench_relay& operator=(const bench_relay&) = delete;

    // Binds every listener, reports each one, starts the I/O thread. SIGPIPE is
    // ignored from here on, for the whole process.
    bool start(std::string& error);
    // Stops accepting and joins the I/O thread; reports the totals.
    void stop();
    // Bound endpoints, handshake listeners first, in the order given (valid after start).
    std::vector<endpoint> endpoints() const;

private:
    void on_accept(boost::asio::ip::tcp::socket socket, const endpoint* target);
    void on_tls_accept(boost::asio::ip::tcp::socket socket, const endpoint* target);
    // Counts a session's start or failure (and reports the failure).
    std::function<void(bool started, bool resumed, const std::string& why)> sessionEnd();
    bool listen(const endpoint& ep, const endpoint* target, bool tls, std::string& error);
    void emit(const std::string& line);

    const options opts;
    EventFunc events;
    // Sessions and pumps hold sockets of this context: it outlives them, and the
    // thread is joined before any member goes.
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    std::vector<std::unique_ptr<dev_listener>> listeners;
    std::uint64_t started;  // I/O thread
    std::uint64_t failed;   // I/O thread
    std::uint64_t resumed;  // I/O thread: TLS tunnels that resumed a session
    std::shared_ptr<boost::asio::ssl::context> tls;
    std::thread thread;
};
