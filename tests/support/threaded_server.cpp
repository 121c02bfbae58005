/*
 * Runs one accepting thread and one thread per connection, which share the lists of open
 * descriptors and threads under a mutex. stop() takes them down in order: listener, acceptor, open
 * sockets, connection threads.
 */
#include "threaded_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include "loopback_socket.h"

ThreadedServer::ThreadedServer(const char* who, Accepted accepted_)
    : accepted(std::move(accepted_)), listener(-1), boundPort(0) {
    listener = bindLoopback(64, SOCK_CLOEXEC, boundPort, who);
    acceptor = std::thread([this] { acceptLoop(); });
}

void ThreadedServer::stop() {
    // The flag is set before the listener is shut down, so the accept that fails then finds it and
    // the loop returns.
    if (stopping.exchange(true)) return;
    ::shutdown(listener, SHUT_RDWR);
    acceptor.join();
    {
        // The lock is released before the joins, because a connection thread needs it to finish.
        std::lock_guard<std::mutex> lock(mutex);
        for (int fd : open) ::shutdown(fd, SHUT_RDWR);
    }
    // No thread is added once the acceptor has ended.
    for (auto& t : serving) t.join();
    ::close(listener);
}

ThreadedServer::~ThreadedServer() { stop(); }

void ThreadedServer::acceptLoop() {
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (stopping) return;
            continue;
        }
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping) {
            ::close(fd);
            return;
        }
        open.push_back(fd);
        Work work = accepted(fd);
        serving.emplace_back([this, fd, work] {
            if (work) work();
            // Removal and close share one lock, so stop() cannot shut down a number already closed
            // and reused.
            std::lock_guard<std::mutex> lock(mutex);
            open.remove(fd);
            ::close(fd);
        });
    }
}
