#pragma once

// Helpers shared by the local relay tests: the accept queue that stands in for the
// gate client, and the fixture that runs tunnels through the listener manager.

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "tunnel/local_relay_mgr.h"
#include "log_capture.h"
#include "relay_peer.h"
#include "base/singleton.h"
#include "port_for_the_client.h"
#include "test_socket.h"
#include "wait_until.h"

namespace relaytest {

using std::chrono::milliseconds;

// Bytes received on a socket that its owner has not read yet.
inline int unreadBytes(int fd) {
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
}

// Open descriptors of this process.
inline int fdCount() {
    int n = 0;
    DIR* d = ::opendir("/proc/self/fd");
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
    return n;
}

// This process's socket connected to 127.0.0.1:port (not one accepted on it), or -1.
inline int socketConnectedTo(int port) {
    for (int fd = 0; fd < 4096; ++fd) {
        sockaddr_in peer{};
        sockaddr_in self{};
        socklen_t len = sizeof(peer);
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
        len = sizeof(self);
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) != 0) continue;
        if (peer.sin_family == AF_INET && ntohs(peer.sin_port) == port &&
            ntohs(self.sin_port) != port) {
            return fd;
        }
    }
    return -1;
}

// The descriptor of this process's socket listening on port, or -1.
inline int listeningFd(int port) {
    for (int fd = 0; fd < 4096; ++fd) {
        int listening = 0;
        socklen_t len = sizeof(listening);
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) {
            continue;
        }
        sockaddr_storage self{};
        len = sizeof(self);
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) != 0) continue;
        const unsigned short bound =
            self.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&self)->sin6_port
                                       : reinterpret_cast<sockaddr_in*>(&self)->sin_port;
        if (ntohs(bound) == port) return fd;
    }
    return -1;
}

// A local program that reads slowly (a chunk at a time, while ended() says no), so
// that the tunnel's end finds bytes still queued in the local socket; once ended()
// says yes it reads on to the end of the stream or a reset. True when the stream
// ended within timeout; what came is appended to got.
template <class Ended>
bool readSlowlyUntilEnded(TestSocket& program, Ended ended, std::string& got,
                          milliseconds timeout = milliseconds(20000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ended()) {
        if (std::chrono::steady_clock::now() > deadline || program.closed()) return false;
        if (waitUntil(ended, milliseconds(20))) break;
        got += program.read(65536, milliseconds(1000));
    }
    std::string rest;
    const bool done = program.readToEof(rest, milliseconds(10000));
    got += rest;
    return done;
}

// Stands in for the gate client: collects what the accept callback hands over.
class AcceptQueue {
public:
    typedef std::pair<LocalAccepted, ConnectionPtr> Item;

    void push(const LocalAccepted& l, const ConnectionPtr& c) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            items.emplace_back(l, c);
            seen.push_back(c);
        }
        changed.notify_all();
    }
    // True once every connection ever accepted is freed: all its handlers have run.
    bool allGone() {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& w : seen) {
            if (!w.expired()) return false;
        }
        return true;
    }
    // The next accepted connection, or empty pointers after timeout.
    Item next(milliseconds timeout = milliseconds(5000)) {
        std::unique_lock<std::mutex> lock(mutex);
        if (!changed.wait_for(lock, timeout, [&] { return !items.empty(); })) return Item();
        Item i = items.front();
        items.pop_front();
        return i;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Item> items;
    std::vector<std::weak_ptr<local_relay_connection>> seen;
};


// A flag of the length the gate grants (64 characters, "==", 9 characters, "=="),
// distinct for each n.
inline std::string flagFor(unsigned n) {
    char digits[16];
    std::snprintf(digits, sizeof(digits), "%08u", n);
    return std::string(56, 'F') + digits + "==" + "abcdefghi" + "==";
}

// The listener manager with short time limits, the relay peer and the accept queue;
// every test leaves no tunnel and no listening port behind.
class TunnelFixture : public ::testing::Test {
protected:
    struct Tunnel {
        std::unique_ptr<TestSocket> client;
        LocalAccepted accepted;
        ConnectionPtr conn;
        // The tunnel's connection at the relay peer (tunnels opened one at a time).
        std::size_t relayIndex = 0;
    };

    static local_relay_mgr& mgr() { return Singleton<local_relay_mgr>::instance(); }

    // OpenSSL is set up before the listener manager is first made, so that its
    // exit-time clean-up runs after the manager's destructor has joined the I/O
    // threads, whose per-thread OpenSSL state is given back as they end (the client's
    // own entry point orders it the same way).
    static void SetUpTestSuite() { OPENSSL_init_ssl(0, nullptr); }

    static relay_timings fastTimings() {
        relay_timings t;
        t.watchdog_tick = milliseconds(50);
        t.local_wait_limit = milliseconds(5000);
        t.relay_step_limit = milliseconds(5000);
        t.close_grace = milliseconds(100);
        return t;
    }

    void SetUp() override {
        mgr().setTimings(fastTimings());
        mgr().setAcceptCallback([this](const LocalAccepted& l, const ConnectionPtr& c) {
            accepted.push(l, c);
        });
    }

    void TearDown() override {
        EXPECT_TRUE(waitUntil([] { return mgr().pairCount() == 0; }, milliseconds(5000)))
            << "tunnels left running";
        // Both sides of every tunnel have run their last handler: nothing of this
        // test logs into the next one.
        EXPECT_TRUE(waitUntil([&] { return accepted.allGone(); }, milliseconds(5000)))
            << "connections still held";
        for (int port : ports) mgr().stopListen(port, "user");
        mgr().setAcceptCallback(nullptr);
        mgr().setTimings(relay_timings());
        mgr().setCpuCount(0);
    }

    // A new listening port; connections accepted on it take the timings set now. The
    // manager binds the number it is given, as the gate orders it, so the test picks
    // one; a number another process took meanwhile fails to bind and the next is tried.
    int listen(const std::string& localip = "10.0.0.1", int localport = 22) {
        for (int attempt = 0; attempt < 20; ++attempt) {
            const int port = portForTheClient();
            if (mgr().startListen(port, "user", "127.0.0.1", 1, localip, localport)) {
                ports.push_back(port);
                return port;
            }
        }
        ADD_FAILURE() << "no port could be bound";
        return 0;
    }

    // Connects a local program to port and grants its connection flag through the
    // relay at relayip:relayport, as the gate client does.
    Tunnel open(int port, const std::string& flag, const std::string& relayip, int relayport) {
        Tunnel t;
        t.client.reset(new TestSocket(port));
        EXPECT_TRUE(t.client->connected());
        AcceptQueue::Item item = accepted.next();
        EXPECT_TRUE(item.second != nullptr) << "nothing accepted";
        if (!item.second) return t;
        t.accepted = item.first;
        t.conn = item.second;
        t.relayIndex = relay.connectionCount();
        mgr().noticeStartRemote(flag, relayip, relayport, t.conn);
        return t;
    }
    Tunnel open(int port, const std::string& flag) {
        return open(port, flag, "127.0.0.1", relay.port());
    }

    LogCapture log;
    devkit::relay_peer relay;
    AcceptQueue accepted;
    std::vector<int> ports;
};

}  // namespace relaytest
