// One tunnel on loopback, a local program on one side of the client and the relay
// peer on the other:
//
//   bench thread --- local socket --> [ client: listener manager, 3 I/O threads ]
//                                        --- relay socket --> relay_peer thread
//
// Bulk: MiB/s in each direction, the CPU seconds per GiB spent by the manager's
// three I/O threads (from /proc, so the bench's own sockets and the relay peer are
// left out), and the heap allocations made while the bytes flowed (by every thread
// but the relay peer's; the bench thread stands in for the gate link's).
// Set-up: tunnels opened, carried one byte each way and closed one after the other,
// with the allocations per tunnel.
//
//   tunnel_bench [--buffered] [MiB per direction, default 512] [tunnels, default 500]
//
// --buffered runs the data phase through the connections' buffers instead of
// splice(2). Run it under `valgrind --tool=callgrind --separate-threads=yes` to count
// instructions: threads 2 to 4 are the manager's.

#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tunnel/local_relay_mgr.h"
#include "relay_peer.h"

namespace {

// Heap allocations counted per thread, so that the relay peer's own can be left out.
struct ThreadAllocations {
    std::atomic<int> tid{0};
    std::atomic<std::uint64_t> count{0};
};
ThreadAllocations g_threads[64];
std::atomic<unsigned> g_threadsUsed{0};
thread_local ThreadAllocations* t_allocations = nullptr;

void countAllocation() {
    if (!t_allocations) {
        const unsigned slot = g_threadsUsed.fetch_add(1) % 64;
        g_threads[slot].tid = static_cast<int>(::gettid());
        t_allocations = &g_threads[slot];
    }
    t_allocations->count.fetch_add(1, std::memory_order_relaxed);
}

// Allocations made so far by every thread but skipTid.
std::uint64_t allocationsBut(int skipTid) {
    std::uint64_t n = 0;
    for (const ThreadAllocations& t : g_threads) {
        if (t.tid != skipTid) n += t.count.load();
    }
    return n;
}

}  // namespace

// The replaced pair below is malloc and free underneath; GCC's check cannot see that
// once it inlines them into the standard containers.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
    countAllocation();
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using Clock = std::chrono::steady_clock;
using devkit::relay_peer;
using devkit::relay_step;

struct Accepted {
    std::mutex mutex;
    std::condition_variable changed;
    std::string user;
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

// The threads of this process other than the calling one.
std::vector<int> otherThreads() {
    std::vector<int> tids;
    const int self = static_cast<int>(::gettid());
    DIR* d = ::opendir("/proc/self/task");
    while (dirent* e = ::readdir(d)) {
        const int tid = std::atoi(e->d_name);
        if (tid > 0 && tid != self) tids.push_back(tid);
    }
    ::closedir(d);
    return tids;
}

// User plus system CPU seconds of the given threads.
double cpuSeconds(const std::vector<int>& tids) {
    double ticks = 0;
    for (int tid : tids) {
        std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
        std::string line;
        std::getline(in, line);
        // Fields after the command name in parentheses; utime and stime are 14 and 15.
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        std::string field;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i >= 14) ticks += std::atof(field.c_str());
        }
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

class Bench {
public:
    Bench() : mgr(Singleton<local_relay_mgr>::instance()), pool(otherThreads()) {
        for (int tid : otherThreads()) {
            if (std::find(pool.begin(), pool.end(), tid) == pool.end()) relayThread = tid;
        }
        mgr.setAcceptCallback([this](const LocalAccepted& l, const ConnectionPtr& c) {
            {
                std::lock_guard<std::mutex> lock(accepted.mutex);
                accepted.user = l.user;
                accepted.conn = c;
            }
            accepted.changed.notify_all();
        });
        port = freePort();
        if (!mgr.startListen(port, "bench", "127.0.0.1", 0, "127.0.0.1", 22)) std::exit(1);
    }
    ~Bench() {
        mgr.stopListen(port, "bench");
        mgr.setAcceptCallback(nullptr);
    }

    // Opens one tunnel through the relay peer and returns the local program's socket.
    int openTunnel(const std::string& flag) {
        const int fd = connectTo(port);
        std::unique_lock<std::mutex> lock(accepted.mutex);
        if (!accepted.changed.wait_for(lock, std::chrono::seconds(5),
                                       [&] { return !!accepted.conn; })) {
            std::fprintf(stderr, "nothing accepted\n");
            std::exit(1);
        }
        mgr.noticeStartRemote(accepted.user, flag, "127.0.0.1", relay.port(), accepted.conn);
        accepted.conn.reset();
        return fd;
    }

    void upload(std::uint64_t total) {
        relay.setScript({relay_step::Send(relay_peer::answer('b', flag)),
                         relay_step::Sink(false)});
        const std::size_t index = relay.connectionCount();
        const int fd = openTunnel(flag);
        // Warm up: the first bytes pass before counting starts.
        ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        relay.waitReceived(index, chunk.size(), std::chrono::seconds(5));

        const Mark start = mark();
        for (std::uint64_t sent = 0; sent < total;) {
            const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            if (n <= 0) std::exit(1);
            sent += static_cast<std::uint64_t>(n);
        }
        if (!relay.waitReceived(index, total + chunk.size(), std::chrono::seconds(600))) {
            std::exit(1);
        }
        reportBulk("local->relay", total, start);
        ::close(fd);
        relay.waitDone(index, std::chrono::seconds(5));
    }

    void download(std::uint64_t total) {
        relay.setScript({relay_step::Send(relay_peer::answer('b', flag)),
                         relay_step::Source(total + chunk.size(), false)});
        const int fd = openTunnel(flag);
        std::uint64_t got = 0;
        while (got < chunk.size()) {
            const ssize_t n = ::recv(fd, chunk.data(), chunk.size() - got, 0);
            if (n <= 0) std::exit(1);
            got += static_cast<std::uint64_t>(n);
        }
        const Mark start = mark();
        got = 0;
        while (got < total) {
            const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
            if (n <= 0) std::exit(1);
            got += static_cast<std::uint64_t>(n);
        }
        reportBulk("relay->local", total, start);
        ::close(fd);
    }

    // Tunnels one after the other: open, one byte each way, close.
    void setup(unsigned tunnels) {
        relay.setScript({relay_step::Send(relay_peer::answer('b', flag)), relay_step::Echo()});
        const Mark start = mark();
        for (unsigned i = 0; i < tunnels; ++i) {
            const int fd = openTunnel(flag);
            char byte = 'x';
            if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1 || ::recv(fd, &byte, 1, 0) != 1) {
                std::fprintf(stderr, "tunnel %u carried nothing\n", i);
                std::exit(1);
            }
            ::close(fd);
        }
        // Every tunnel has ended (and freed what it held) before counting stops.
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (mgr.pairCount() != 0 && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const Mark end = mark();
        const double seconds = std::chrono::duration<double>(end.time - start.time).count();
        std::printf("%-14s %6u tunnels in %6.3f s = %8.1f /s, %6.1f allocations per tunnel\n",
                    "set-up", tunnels, seconds, tunnels / seconds,
                    static_cast<double>(end.allocations - start.allocations) / tunnels);
    }

private:
    struct Mark {
        Clock::time_point time;
        double cpu;
        std::uint64_t allocations;
    };
    Mark mark() { return Mark{Clock::now(), cpuSeconds(pool), allocationsBut(relayThread)}; }

    void reportBulk(const char* direction, std::uint64_t bytes, const Mark& start) {
        const Mark end = mark();
        const double seconds = std::chrono::duration<double>(end.time - start.time).count();
        const double mib = static_cast<double>(bytes) / (1 << 20);
        std::printf("%-14s %6.0f MiB in %6.3f s = %8.1f MiB/s, %5.2f CPU s/GiB, %llu allocations\n",
                    direction, mib, seconds, mib / seconds, (end.cpu - start.cpu) * 1024 / mib,
                    static_cast<unsigned long long>(end.allocations - start.allocations));
    }

    local_relay_mgr& mgr;
    // The manager's I/O threads: the only threads besides this one when it was made.
    const std::vector<int> pool;
    Accepted accepted;
    int port = 0;
    relay_peer relay;
    // The relay peer's thread: its allocations are not the client's.
    int relayThread = 0;
    const std::string flag = std::string(64, 'F') + "==" + "abcdefghi" + "==";
    std::vector<char> chunk = std::vector<char>(1 << 16, 'x');
};

}  // namespace

int main(int argc, char** argv) {
    bool buffered = false;
    std::vector<std::uint64_t> numbers;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--buffered") == 0) {
            buffered = true;
        } else {
            numbers.push_back(std::strtoull(argv[i], nullptr, 10));
        }
    }
    const std::uint64_t mib = numbers.size() > 0 ? numbers[0] : 512;
    const unsigned tunnels = numbers.size() > 1 ? static_cast<unsigned>(numbers[1]) : 500;
    Bench bench;
    Singleton<local_relay_mgr>::instance().setSplice(!buffered);
    if (mib > 0) {
        bench.upload(mib << 20);
        bench.download(mib << 20);
    }
    if (tunnels > 0) bench.setup(tunnels);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return 0;
}
