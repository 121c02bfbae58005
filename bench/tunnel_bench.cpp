// Bulk throughput of one tunnel on loopback: a local program on one side of the
// client, the relay peer on the other, in each direction in turn. Also counts the
// heap allocations made by the whole process while the bytes flow, which should stay
// at (next to) nothing: the pump reuses its buffers and its handler memory.
//
//   tunnel_bench [MiB per direction, default 512]

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "local_relay_mgr.h"
#include "relay_peer.h"

namespace {

std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using Clock = std::chrono::steady_clock;

struct Accepted {
    std::mutex mutex;
    std::condition_variable changed;
    LocalListenStruPtr listener;
    ConnectionPtr conn;
};

int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<unsigned short>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    return fd;
}

int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Opens one tunnel through relay and returns the local program's socket.
int openTunnel(int port, devkit::relay_peer& relay, Accepted& accepted, const std::string& flag) {
    const int fd = connectTo(port);
    std::unique_lock<std::mutex> lock(accepted.mutex);
    if (!accepted.changed.wait_for(lock, std::chrono::seconds(5), [&] { return !!accepted.conn; })) {
        std::fprintf(stderr, "nothing accepted\n");
        std::exit(1);
    }
    local_relay_mgr& mgr = Singleton<local_relay_mgr>::instance();
    mgr.noticeStartRemote(accepted.listener, flag, "127.0.0.1", relay.port(), accepted.conn);
    accepted.conn.reset();
    accepted.listener.reset();
    return fd;
}

void report(const char* direction, std::uint64_t bytes, Clock::duration took,
            std::uint64_t allocations) {
    const double seconds = std::chrono::duration<double>(took).count();
    const double mib = static_cast<double>(bytes) / (1 << 20);
    std::printf("%-14s %6.0f MiB in %6.3f s = %8.1f MiB/s, %llu allocations\n", direction, mib,
                seconds, mib / seconds, static_cast<unsigned long long>(allocations));
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
    const std::uint64_t total = mib << 20;

    local_relay_mgr& mgr = Singleton<local_relay_mgr>::instance();
    Accepted accepted;
    mgr.setAcceptCallback([&](const LocalListenStruPtr& l, const ConnectionPtr& c) {
        {
            std::lock_guard<std::mutex> lock(accepted.mutex);
            accepted.listener = l;
            accepted.conn = c;
        }
        accepted.changed.notify_all();
    });
    const int port = freePort();
    if (!mgr.startListen(port, "bench", "127.0.0.1", 0, "127.0.0.1", 22)) return 1;

    devkit::relay_peer relay;
    const std::string flag = std::string(64, 'F') + "==" + "abcdefghi" + "==";
    std::vector<char> chunk(1 << 16, 'x');

    // Local program -> relay.
    {
        relay.setScript({devkit::relay_step::Send(devkit::relay_peer::answer('b', flag)),
                         devkit::relay_step::Sink(false)});
        const int fd = openTunnel(port, relay, accepted, flag);
        // Warm up: the first bytes pass before counting starts.
        ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        relay.waitReceived(0, chunk.size(), std::chrono::seconds(5));

        const std::uint64_t allocBefore = g_allocations.load();
        const Clock::time_point start = Clock::now();
        for (std::uint64_t sent = 0; sent < total;) {
            const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            if (n <= 0) return 1;
            sent += static_cast<std::uint64_t>(n);
        }
        if (!relay.waitReceived(0, total + chunk.size(), std::chrono::seconds(600))) return 1;
        const Clock::duration took = Clock::now() - start;
        report("local->relay", total, took, g_allocations.load() - allocBefore);
        ::close(fd);
        relay.waitDone(0, std::chrono::seconds(5));
    }

    // Relay -> local program.
    {
        relay.setScript({devkit::relay_step::Send(devkit::relay_peer::answer('b', flag)),
                         devkit::relay_step::Source(total + chunk.size())});
        const int fd = openTunnel(port, relay, accepted, flag + "2");
        std::uint64_t got = 0;
        while (got < chunk.size()) {
            const ssize_t n = ::recv(fd, chunk.data(), chunk.size() - got, 0);
            if (n <= 0) return 1;
            got += static_cast<std::uint64_t>(n);
        }
        const std::uint64_t allocBefore = g_allocations.load();
        const Clock::time_point start = Clock::now();
        got = 0;
        while (got < total) {
            const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
            if (n <= 0) return 1;
            got += static_cast<std::uint64_t>(n);
        }
        const Clock::duration took = Clock::now() - start;
        report("relay->local", total, took, g_allocations.load() - allocBefore);
        ::close(fd);
    }

    mgr.stopListen(port, "bench");
    mgr.setAcceptCallback(nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return 0;
}
