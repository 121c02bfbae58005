#pragma once

// A target that sends a fixed stream and ends cleanly: each connection gets the
// first n bytes of relay_peer::pattern, then a FIN, and is closed once its client's
// side has ended too (what it sends is read and dropped). A web server's download,
// with a length the test knows and bytes it can check.
//
// Threading: a ThreadedServer (one thread accepts, one per connection serves);
// finished() is safe anywhere.

#include <atomic>
#include <cstdint>

#include "threaded_server.h"

class source_server {
public:
    explicit source_server(std::uint64_t n);
    ~source_server();

    source_server(const source_server&) = delete;
    source_server& operator=(const source_server&) = delete;

    unsigned short port() const { return server.port(); }
    // Connections that have written all n bytes and their FIN.
    int finished() const { return sent.load(); }

private:
    void serve(int fd);

    const std::uint64_t total;
    std::atomic<int> sent{0};
    // Last: it stops first, while what its connections use is alive.
    ThreadedServer server;
};
