#pragma once

// A target that sends a fixed stream and ends cleanly: each connection gets the
// first n bytes of relay_peer::pattern, then a FIN, and is closed once its client's
// side has ended too (what it sends is read and dropped). A web server's download,
// with a length the test knows and bytes it can check.
//
// Threading: one thread accepts, one per connection serves (blocking sockets: this
// is a test's peer, not an I/O thread); finished() is safe anywhere.

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <thread>

class source_server {
public:
    explicit source_server(std::uint64_t n);
    ~source_server();

    source_server(const source_server&) = delete;
    source_server& operator=(const source_server&) = delete;

    unsigned short port() const { return boundPort; }
    // Connections that have written all n bytes and their FIN.
    int finished() const { return sent.load(); }

private:
    void acceptLoop();
    void serve(int fd);

    const std::uint64_t total;
    int listener;
    unsigned short boundPort;
    std::atomic<bool> stopping{false};
    std::atomic<int> sent{0};
    std::mutex mutex;
    std::list<int> open;             // guarded by mutex: shut down on destruction
    std::list<std::thread> serving;  // guarded by mutex
    std::thread acceptor;
};
