#include "tunnel/local_relay_pair.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "stats/client_stats.h"
#include "relay_peer.h"
#include "test_socket.h"
#include "tunnel/relay_guard.h"
#include "tunnel/tunnel_host.h"
#include "wait_until.h"

// A tunnel made outside the listener manager, with a host of the test's own: what the
// tunnel tells its host, in order, and the counters it counts into.

namespace {

using devkit::relay_peer;
using devkit::relay_step;
using std::chrono::milliseconds;

// Records every call of its tunnels, and holds the tunnel's pair as the registry would
// (its end lets the pair go).
class RecordingHost : public tunnel_host {
public:
    explicit RecordingHost(bool lingerAllowed) : allowed(lingerAllowed) {}

    void noticeStopped(const std::string& key, const std::string& connflag) override {
        std::shared_ptr<local_relay_pair> gone;
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back("ended " + key + " " + connflag);
        gone.swap(pair);
    }
    bool lingerStarted(const std::shared_ptr<local_relay_connection>& conn) override {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(conn->isLocalSide() ? "linger started" : "linger started, relay side");
        lingerer = conn.get();
        return allowed;
    }
    void lingerEnded(const local_relay_connection* conn) override {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(conn == lingerer ? "linger ended" : "linger ended, another socket");
    }
    client_stats& counters() override { return stats; }

    void hold(std::shared_ptr<local_relay_pair> p) {
        std::lock_guard<std::mutex> lock(mutex);
        pair = std::move(p);
    }
    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
    bool holdsPair() {
        std::lock_guard<std::mutex> lock(mutex);
        return pair != nullptr;
    }

    client_stats stats;

private:
    const bool allowed;
    std::mutex mutex;
    std::vector<std::string> calls;
    std::shared_ptr<local_relay_pair> pair;
    const local_relay_connection* lingerer = nullptr;
};

// A program's connection accepted as the listener manager would, and its tunnel
// started towards the relay with settings, the pair held by host alone. The tunnel's
// context runs on a thread of its own until finish().
class StartedTunnel {
public:
    StartedTunnel(RecordingHost& host, const tunnel_settings& settings, int relayPort,
                  const std::string& flag)
        : work(boost::asio::make_work_guard(io)),
          runner([this] { io.run(); }),
          acceptor(io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)),
          program(acceptor.local_endpoint().port()) {
        local = std::make_shared<local_relay_connection>(io, host, "127.0.0.1", 22);
        acceptor.accept(local->tcpSocket());
        local->markAccepted("tunnel-1", local_relay_connection::clock::now());
        auto pair = std::make_shared<local_relay_pair>(
            "tunnel-1", host, std::make_shared<const tunnel_settings>(settings), nullptr);
        local->setPair(pair);
        host.hold(pair);
        pair->startLocalFromListen(local, "127.0.0.1", relayPort, flag);
        tunnel = pair;
    }
    ~StartedTunnel() {
        if (runner.joinable()) finish();
    }
    // Lets go of the local side and waits for the context to run out of work.
    void finish() {
        local.reset();
        work.reset();
        runner.join();
    }

    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    std::thread runner;
    boost::asio::ip::tcp::acceptor acceptor;
    TestSocket program;
    std::shared_ptr<local_relay_connection> local;
    std::weak_ptr<local_relay_pair> tunnel;
};

// The relay ends its answer cleanly: the tunnel reports its end once, then its local
// socket lingers until the program closes, or, when the host is going, closes at once.
TEST(RelayPairHost, TunnelReportsItsEndAndLingerToTheHostItWasGiven) {
    struct Case {
        const char* name;
        bool lingerAllowed;
        std::vector<std::string> calls;
    };
    const std::string flag(77, 'F');
    const Case cases[] = {
        {"host keeps the lingering socket", true,
         {"ended tunnel-1 " + flag, "linger started", "linger ended"}},
        {"host is going", false, {"ended tunnel-1 " + flag, "linger started"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        relay_peer relay;
        relay.setScript({relay_step::Send(relay_peer::answer('b', flag)), relay_step::Source(1000),
                         relay_step::Close()});
        RecordingHost host(c.lingerAllowed);
        StartedTunnel started(host, tunnel_settings(), relay.port(), flag);
        TestSocket& program = started.program;
        const std::weak_ptr<local_relay_pair> tunnel = started.tunnel;

        std::string got;
        EXPECT_TRUE(program.readToEof(got, milliseconds(5000)));
        EXPECT_TRUE(got == relay_peer::pattern(0, 1000));
        EXPECT_EQ(program.closeError(), 0);
        EXPECT_TRUE(waitUntil([&] { return host.seen().size() >= 2; }, milliseconds(5000)));
        // The host's letting go of the pair was the tunnel's end as the host saw it.
        EXPECT_FALSE(host.holdsPair());
        EXPECT_TRUE(tunnel.expired());
        program.close();
        EXPECT_TRUE(waitUntil([&] { return host.seen().size() >= c.calls.size(); },
                              milliseconds(5000)));
        started.finish();
        EXPECT_EQ(host.seen(), c.calls);
        // Counted where the host said, and only there.
        EXPECT_EQ(host.stats.snapshot().bytesFromRelay, 1000u);
        EXPECT_EQ(host.stats.snapshot().tunnelsEnded, 0u) << "the registry counts ends";
    }
}

// A tunnel made with a guard in its settings judges its relay itself, whoever made
// it: a numeric relay outside relay_allow, or at one of the host's own ports, is never
// connected to, and the tunnel ends at once, counted where the guard counts.
TEST(RelayPairHost, TunnelWithAGuardNeverConnectsToARelayItRefuses) {
    const std::string flag(77, 'F');
    struct Case {
        const char* name;
        const char* allow;
        bool ownPort;
        std::uint64_t notAllowed;
        std::uint64_t loops;
    };
    const Case cases[] = {
        {"outside relay_allow", "192.0.2.0/24", false, 1, 0},
        {"one of our own ports", "", true, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        relay_peer relay;
        RecordingHost host(true);
        relay_guard guard(host.stats, [&](const relay_guard::endpoint& e) {
            return c.ownPort && e.port() == relay.port();
        });
        tunnel_settings settings;
        endpoint_allow_list allow;
        std::string why;
        ASSERT_TRUE(endpoint_allow_list::parse(c.allow, allow, why)) << why;
        if (!allow.empty()) settings.allow = std::make_shared<const endpoint_allow_list>(allow);
        settings.guard = &guard;
        StartedTunnel started(host, settings, relay.port(), flag);
        TestSocket& program = started.program;

        std::string got;
        EXPECT_TRUE(program.readToEof(got, milliseconds(5000)));
        EXPECT_EQ(got, "");
        EXPECT_TRUE(waitUntil([&] { return !host.holdsPair(); }, milliseconds(5000)));
        started.finish();
        EXPECT_EQ(relay.connectionCount(), 0u) << "the relay was connected to";
        EXPECT_EQ(host.stats.snapshot().relaysNotAllowed, c.notAllowed);
        EXPECT_EQ(host.stats.snapshot().relayLoopsRefused, c.loops);
    }
}

}  // namespace
