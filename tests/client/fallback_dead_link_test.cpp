// The first gate's host vanishes (every segment to it dropped in the kernel) under a
// logged-in client that knows a second gate: the dead link is found within
// gate_dead_after, and two connects that get no answer follow before the client
// moves on (three failures in a row), each given up at the dialer's connect limit
// (10 s), which gate_dead_after does not shorten. The time to the login on the second
// gate is what this measures; the client's manager in this process, with a short bound.

#include "client_mgr.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>

#include "dial/dialer.h"
#include "gate_peer.h"
#include "gate_script.h"
#include "gatemessage.pb.h"
#include "log_capture.h"
#include "packet_filter.h"
#include "stats/client_stats.h"
#include "wait_until.h"

using namespace std::chrono_literals;
using namespace client_test;
using std::chrono::steady_clock;

namespace {

long msSince(steady_clock::time_point t) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - t).count());
}

TEST(FallbackDeadLink, MovesOnAfterTheDeadLinkAndTwoUnansweredConnects) {
    std::string why;
    if (!packet_filter::available(why)) GTEST_SKIP() << why;
    LogCapture log;
    GatePeer first, second;
    first.autoAnswer(gatecmd::LOGIN, welcome());
    second.autoAnswer(gatecmd::LOGIN, welcome());
    RPCTimings timings;
    timings.tick = 500ms;
    timings.heartbeatIdleSec = 2;
    timings.deadIdleSec = 1000;  // the kernel finds the link, not the idle rule
    timings.gateDeadAfterSec = 7;
    timings.reconnectDelay = 200ms;
    client_mgr_options options;
    options.gate_fallback = {gate_endpoint{"127.0.0.1", second.port()}};
    auto mgr = std::make_unique<client_mgr>("127.0.0.1", first.port(), timings, options);
    mgr->NoticeLogin(true, "alice", "pw", RPCConnectionPtr());
    ASSERT_TRUE(waitUntil([&] { return figures().login == client_stats::LoginState::logged_in; }, 5s));

    packet_filter filter;
    std::string error;
    const auto holed = steady_clock::now();
    ASSERT_TRUE(filter.dropTo("127.0.0.1", first.port(), error)) << error;
    ASSERT_TRUE(waitUntil([&] { return figures().login != client_stats::LoginState::logged_in; },
                          std::chrono::seconds(timings.gateDeadAfterSec + 2)));
    const long lostMs = msSince(holed);
    EXPECT_LE(lostMs, timings.gateDeadAfterSec * 1000L);
    // Two connects into the void, each given up at the connect limit, then the second
    // gate at once.
    const long connectMs = static_cast<long>(dialer::timings().connect.count());
    const long boundMs = timings.gateDeadAfterSec * 1000L +
                         2 * (connectMs + static_cast<long>(timings.reconnectDelay.count())) + 2000;
    ASSERT_TRUE(waitUntil([&] { return figures().gate == "127.0.0.1:" + std::to_string(second.port()) &&
                                       figures().login == client_stats::LoginState::logged_in; },
                          std::chrono::milliseconds(boundMs + 5000)));
    const long movedMs = msSince(holed);
    std::cout << "[ FIGURES  ] fallback-dead-link: bound_ms=" << timings.gateDeadAfterSec * 1000
              << " lost_ms=" << lostMs << " logged_in_on_fallback_ms=" << movedMs << "\n";
    EXPECT_LE(movedMs, boundMs);
    EXPECT_GE(movedMs, lostMs + 2 * connectMs) << "moved on before two connects were given up";
    mgr->stop();
}

}  // namespace
