#pragma once

// The frame of the tests' blocking loopback servers: a socket listening on 127.0.0.1
// at a port the kernel picked, one thread that accepts, and one thread per connection
// (blocking sockets: these are tests' peers, not I/O threads). The server says what
// each connection does; the frame closes the connection after it, and at its own end
// shuts every open connection down and waits for their threads.
//
// Threading: accepted runs on the accepting thread, one connection at a time and in
// the order of the accepts, so it can number them; the work it returns runs on the
// connection's own thread.

#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

class ThreadedServer {
public:
    // What one connection does, on its own thread, with its socket.
    using Work = std::function<void()>;
    // Called for each accepted socket; returns that connection's work.
    using Accepted = std::function<Work(int fd)>;

    // Listens at once; throws std::runtime_error naming who when it cannot.
    ThreadedServer(const char* who, Accepted accepted);
    // Must be run by the owner's destructor first, while what the work uses is alive.
    void stop();
    ~ThreadedServer();

    ThreadedServer(const ThreadedServer&) = delete;
    ThreadedServer& operator=(const ThreadedServer&) = delete;

    unsigned short port() const { return boundPort; }

private:
    void acceptLoop();

    const Accepted accepted;
    int listener;
    unsigned short boundPort;
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::list<int> open;             // guarded by mutex: shut down at the stop
    std::list<std::thread> serving;  // guarded by mutex
    std::thread acceptor;
};
