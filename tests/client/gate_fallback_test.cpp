// A client that knows several gates (gate_fallback): where its first login and its
// re-logins go when a gate is down or refuses for now, what happens to the ports a
// gate opened, and the way back to the first gate, which keeps the old link until
// the new one has logged in. The client's manager in this process, with shortened
// link timings and probe interval; gates are scriptable peers, the relay a devrelay.

#include "client_mgr.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "closed_port.h"
#include "echo_server.h"
#include "echo_stream.h"
#include "far_ends.h"
#include "gate_peer.h"
#include "gate_script.h"
#include "gatemessage.pb.h"
#include "log_capture.h"
#include "peer_process.h"
#include "port_for_the_client.h"
#include "stats/client_stats.h"
#include "wait_until.h"

using namespace std::chrono_literals;
using namespace client_test;

namespace {

RPCTimings fastTimings() {
    RPCTimings t;
    t.reconnectDelay = std::chrono::milliseconds(100);
    return t;
}

GateMessage::LoginResponse loginAnswer(unsigned retsult, int relayPort = 7000) {
    return client_test::loginAnswer(
        retsult, retsult ? "refused by test " + std::to_string(retsult) : "welcome", relayPort);
}

std::string endpointOf(const GatePeer& g) { return "127.0.0.1:" + std::to_string(g.port()); }

gate_endpoint at(int port) { return gate_endpoint{"127.0.0.1", port}; }

class GateFallback : public ::testing::Test {
protected:
    std::unique_ptr<client_mgr> makeMgr(int primaryPort, std::vector<gate_endpoint> fallbacks,
                                        std::chrono::milliseconds probe = std::chrono::minutes(5)) {
        client_mgr_options options;
        options.gate_fallback = std::move(fallbacks);
        options.primary_probe = probe;
        return std::make_unique<client_mgr>("127.0.0.1", primaryPort, fastTimings(), options);
    }
    void TearDown() override { Singleton<local_relay_mgr>::instance().stopAllListening("test"); }

    LogCapture log;
};

// Where a first login ends up, by what the gates answer: refused for now (50 and up)
// moves on at once, wrong credentials (1 to 49) end the process on whichever gate
// said so, and a login refused everywhere ends it once every gate was asked.
TEST_F(GateFallback, FirstLoginGoesRoundTheGates) {
    struct Case {
        const char* name;
        unsigned primary, second, third;  // each gate's answer
        int loggedInAt;                   // 0, 1, 2; -1: the process ends
        int exitStatus;
        std::vector<size_t> loginsSeen;  // at each gate
    };
    const Case cases[] = {
        {"first refuses for now", 60, 0, 0, 1, -1, {1, 1, 0}},
        {"two refuse for now", 50, 99, 0, 2, -1, {1, 1, 1}},
        {"second says wrong password", 60, 3, 0, -1, client_mgr::kExitCredentialsRefused, {1, 1, 0}},
        {"all refuse for now", 70, 80, 90, -1, client_mgr::kExitGateUnreached, {1, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GatePeer g0, g1, g2;
        GatePeer* gates[] = {&g0, &g1, &g2};
        const unsigned answers[] = {c.primary, c.second, c.third};
        for (int i = 0; i < 3; ++i) gates[i]->autoAnswer(gatecmd::LOGIN, loginAnswer(answers[i]));
        const std::uint64_t changes = figures().gateChanges;
        auto mgr = makeMgr(g0.port(), {at(g1.port()), at(g2.port())});
        mgr->NoticeLogin(true, "alice", "pw", RPCConnectionPtr());
        if (c.loggedInAt >= 0) {
            ASSERT_TRUE(waitUntil(
                [&] { return figures().login == client_stats::LoginState::logged_in; }, 5s));
            EXPECT_EQ(figures().gate, endpointOf(*gates[c.loggedInAt]));
            EXPECT_EQ(figures().gateChanges - changes, static_cast<std::uint64_t>(c.loggedInAt));
            EXPECT_TRUE(figures().gateInStatus);
            EXPECT_NE(Singleton<client_stats>::instance().statusText().find(
                          ", gate " + endpointOf(*gates[c.loggedInAt])),
                      std::string::npos);
        } else {
            int status = -1;
            ASSERT_TRUE(waitUntil([&] { return mgr->exitRequested(status); }, 5s));
            EXPECT_EQ(status, c.exitStatus);
        }
        for (int i = 0; i < 3; ++i) EXPECT_EQ(loginsAt(*gates[i]), c.loginsSeen[i]) << "gate " << i;
        mgr->stop();
    }
}

// The first gate down at the start: three failed connects, then the next gate, whose
// login is the first one; unreached everywhere, the process ends once each was tried.
TEST_F(GateFallback, FirstGateDownAtTheStart) {
    {
        const ClosedPort down;
        GatePeer second;
        second.autoAnswer(gatecmd::LOGIN, loginAnswer(0));
        auto mgr = makeMgr(down.port(), {at(second.port())});
        mgr->NoticeLogin(true, "alice", "pw", RPCConnectionPtr());
        ASSERT_TRUE(waitUntil(
            [&] { return figures().login == client_stats::LoginState::logged_in; }, 5s));
        EXPECT_EQ(loginsAt(second), 1u);
        EXPECT_EQ(mgr->gateView().gates,
                  (std::vector<std::string>{"127.0.0.1:" + std::to_string(down.port()),
                                            endpointOf(second)}));
        EXPECT_EQ(mgr->gateView().gateIndex, 1u);
        EXPECT_EQ(log.count("connect failed"), 3u);
        mgr->stop();
    }
    {
        const ClosedPort down1, down2;
        auto mgr = makeMgr(down1.port(), {at(down2.port())});
        mgr->NoticeLogin(true, "alice", "pw", RPCConnectionPtr());
        int status = -1;
        ASSERT_TRUE(waitUntil([&] { return mgr->exitRequested(status); }, 5s));
        EXPECT_EQ(status, client_mgr::kExitGateUnreached);
    }
}

// Logged in on the first gate, which then goes away: the client moves on only after
// the lost link and two failed connects (three failures in a row); the ports that
// gate opened are closed, and the next gate's orders open its own.
TEST_F(GateFallback, LostGateMovesOnAndItsPortsClose) {
    GatePeer first, second;
    first.autoAnswer(gatecmd::LOGIN, loginAnswer(0));
    second.autoAnswer(gatecmd::LOGIN, loginAnswer(0));
    auto mgr = makeMgr(first.port(), {at(second.port())});
    mgr->NoticeLogin(true, "alice", "pw", RPCConnectionPtr());
    ASSERT_TRUE(waitUntil([&] { return figures().login == client_stats::LoginState::logged_in; }, 5s));
    const int firstsPort = portForTheClient();
    const int secondsPort = portForTheClient();
    orderPort(first, firstsPort, 22);
    ASSERT_TRUE(waitUntil([&] { return accepts(firstsPort); }, 5s));

    // A link that drops once comes back to the same gate.
    const std::uint64_t relogins = figures().relogins;
    first.dropLink();
    ASSERT_TRUE(waitUntil([&] { return figures().relogins == relogins + 1; }, 5s));
    EXPECT_EQ(loginsAt(first), 2u);
    EXPECT_EQ(loginsAt(second), 0u);
    EXPECT_TRUE(accepts(firstsPort));

    first.closeListener();
    first.dropLink();
    ASSERT_TRUE(waitUntil([&] { return figures().relogins == relogins + 2; }, 5s));
    EXPECT_EQ(loginsAt(second), 1u);
    EXPECT_EQ(figures().gate, endpointOf(second));
    EXPECT_FALSE(accepts(firstsPort)) << "the old gate's port is closed";
    orderPort(second, secondsPort, 22);
    EXPECT_TRUE(waitUntil([&] { return accepts(secondsPort); }, 5s));
    EXPECT_EQ(log.count("connect failed"), 2u) << "the loss and two failed connects";
    mgr->stop();
}

// On a fallback, the first gate is tried again every probe interval: refused, the
// client stays where it is; back, it returns there without dropping its tunnel, and
// keeps the old link until the new one has logged in.
TEST_F(GateFallback, ReturnsToTheFirstGateKeepingItsTunnels) {
    const std::string dir = std::filesystem::temp_directory_path().string() + "/gate_fallback_" +
                            std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    PeerProcess relay(dir, "devrelay", {"--listen", "127.0.0.1:0"});
    const int relayPort = relay.listenPort();
    ASSERT_NE(relayPort, 0) << relay.output();
    EchoServer echo;
    FarEnds far;

    // The first gate is down at the start (nothing on its port yet), so the client
    // logs in on the second.
    const int firstPort = portForTheClient();
    GatePeer second;
    second.autoAnswer(gatecmd::LOGIN, loginAnswer(0, relayPort));
    GateMessage::StartConnResponse grant;
    grant.set_retsult(0);
    grant.set_connflag("FALLBACK-1");
    second.autoAnswer(gatecmd::START_CONN, grant);
    const std::uint64_t changes = figures().gateChanges;
    auto mgr = makeMgr(firstPort, {at(second.port())}, 300ms);
    mgr->NoticeLogin(true, "alice", "pw", RPCConnectionPtr());
    ASSERT_TRUE(waitUntil([&] { return figures().login == client_stats::LoginState::logged_in; }, 5s));
    const int secondsPort = portForTheClient();
    orderPort(second, secondsPort, echo.port());
    ASSERT_TRUE(waitUntil([&] { return accepts(secondsPort); }, 5s));
    far.start("FALLBACK-1", relayPort, echo.port());
    EchoStream stream(secondsPort, 7);
    ASSERT_TRUE(stream.waitChecked(64 << 10)) << stream.why();

    // Tries of the first gate that do not end in a login leave everything as it is.
    const size_t failedTries = log.count("gate_probe|");
    ASSERT_TRUE(waitUntil([&] { return log.count("gate_probe|") >= failedTries + 4; }, 5s));
    auto first = std::make_unique<GatePeer>(static_cast<unsigned short>(firstPort));
    first->autoAnswer(gatecmd::LOGIN, loginAnswer(60, relayPort));
    ASSERT_TRUE(waitUntil([&] { return loginsAt(*first) >= 2; }, 5s));
    EXPECT_EQ(second.accepted.size(), 1u);
    EXPECT_EQ(second.closedLinks.size(), 0u);
    EXPECT_TRUE(accepts(secondsPort));

    // Back: its login is held while the test looks at the old link.
    first.reset();
    first = std::make_unique<GatePeer>(static_cast<unsigned short>(firstPort));
    SyncList<uint32_t> held;
    first->onRequest(gatecmd::LOGIN, [&](GatePeer&, const GateFrame& f) { held.push(f.seq); });
    ASSERT_TRUE(held.waitForCount(1, 5s));
    EXPECT_EQ(second.closedLinks.size(), 0u) << "the old link goes only after the new login";
    EXPECT_EQ(figures().gate, endpointOf(second));
    const GateMessage::LoginResponse ok = loginAnswer(0, relayPort);
    first->sendResponse(gatecmd::LOGIN, held.snapshot().front(), &ok);
    ASSERT_TRUE(second.closedLinks.waitForCount(1, 5s));
    EXPECT_EQ(figures().gate, endpointOf(*first));
    EXPECT_EQ(figures().gateChanges - changes, 2u);  // there and back
    EXPECT_FALSE(accepts(secondsPort)) << "the old gate's port is closed";
    const int firstsPort = portForTheClient();
    orderPort(*first, firstsPort, echo.port());
    EXPECT_TRUE(waitUntil([&] { return accepts(firstsPort); }, 5s));

    // The tunnel carried on all along.
    const uint64_t before = stream.checked();
    EXPECT_TRUE(stream.waitChecked(before + (64 << 10))) << stream.why();
    stream.stop();
    EXPECT_FALSE(stream.failed()) << stream.why();
    // Back on the first gate nothing is probed any more.
    const size_t tries = log.count("gate_probe|");
    EXPECT_TRUE(expectNothingFor(700ms, [&] { return log.count("gate_probe|") > tries; }));
    mgr->stop();
    mgr.reset();
    std::filesystem::remove_all(dir);
}

}  // namespace
