#pragma once

// A relay that ends its side while the client goes on sending, as a server does that
// answers a request before it has read all of it: after the client's 78-byte record
// it sends the answer and n bytes of relay_peer::pattern, then its end (a FIN, or
// under TLS a close_notify), and reads on until the client ends too. What matters is
// how the client ends: "eof" (a FIN, under TLS its close_notify) or "truncated" (TLS
// closed without close_notify), or the error's text. In echo mode it is a plain echo
// relay instead, for the tunnels around the one a test watches.
//
// relay_peer cannot do this under TLS: Asio's async_shutdown waits for the client's
// close_notify and fails on the application data that still comes. Here OpenSSL is
// driven on blocking sockets, one thread per connection (a test's peer, not an I/O
// thread of the program).
//
// Threading: the mode is read when a connection arrives; results are guarded by mutex.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/ssl/context.hpp>

#include "threaded_server.h"

class half_close_relay {
public:
    struct conn {
        std::uint64_t received = 0;  // bytes after the record
        std::string client_end;      // empty while it runs
    };

    // Without a context, plain TCP.
    half_close_relay(std::uint64_t n, std::shared_ptr<boost::asio::ssl::context> tls);
    ~half_close_relay();

    half_close_relay(const half_close_relay&) = delete;
    half_close_relay& operator=(const half_close_relay&) = delete;

    unsigned short port() const { return server.port(); }
    void echoMode(bool on) { echo = on; }
    // After its end, once the client has taken every byte it was sent (the send
    // queue empty) and has sent more of its own, it closes with those unread: the
    // kernel answers with a reset behind the end of stream, as a proxy does that
    // closes the tunnel's other side while the client uploads. Plain TCP only.
    void resetAfterEnd(bool on) { abortive = on; }
    std::size_t connectionCount();
    // Waits until connection index (0 for the first) has ended; false on time-out.
    bool waitEnded(std::size_t index, std::chrono::milliseconds timeout);
    conn info(std::size_t index);

private:
    ThreadedServer::Work accepted(int fd);
    void serve(int fd, std::size_t index, bool echoing, bool resetting);
    void ended(std::size_t index, const std::string& how);

    const std::uint64_t total;
    std::shared_ptr<boost::asio::ssl::context> tls;
    std::atomic<bool> echo{false};
    std::atomic<bool> abortive{false};
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<conn> conns;  // guarded by mutex
    // Last: it stops first, while what its connections use is alive.
    ThreadedServer server;
};
