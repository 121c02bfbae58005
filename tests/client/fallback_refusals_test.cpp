// Every gate refuses the client's re-login for now (a code of 50 or more), as gates
// that restart under many clients do: the client moves on at once to a gate it has
// not asked since its last login, but once each has refused it waits between tries
// as after any lost link, instead of going round the gates without a pause. The
// client's manager in this process; the gates are scriptable peers.

#include "client_mgr.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "gate_peer.h"
#include "gate_script.h"
#include "gatemessage.pb.h"
#include "log_capture.h"
#include "stats/client_stats.h"
#include "wait_until.h"

using namespace std::chrono_literals;
using namespace client_test;

namespace {

GateMessage::LoginResponse loginAnswer(unsigned retsult) {
    return client_test::loginAnswer(retsult, retsult ? "busy, later" : "welcome");
}

TEST(FallbackRefusals, EveryGateRefusingForNowIsAskedAgainOnlyAfterTheDelay) {
    LogCapture log;
    GatePeer first, second;
    first.autoAnswer(gatecmd::LOGIN, loginAnswer(0));
    second.autoAnswer(gatecmd::LOGIN, loginAnswer(0));
    RPCTimings timings;
    timings.reconnectDelay = 400ms;
    client_mgr_options options;
    options.gate_fallback = {gate_endpoint{"127.0.0.1", second.port()}};
    auto mgr = std::make_unique<client_mgr>("127.0.0.1", first.port(), timings, options);
    mgr->NoticeLogin(true, "alice", "pw", RPCConnectionPtr());
    ASSERT_TRUE(waitUntil([&] { return figures().login == client_stats::LoginState::logged_in; }, 5s));

    first.autoAnswer(gatecmd::LOGIN, loginAnswer(60));
    second.autoAnswer(gatecmd::LOGIN, loginAnswer(60));
    first.dropLink();
    // The lost link is retried after the delay on the same gate, whose refusal sends
    // the client to the second gate at once; its refusal completes the round.
    ASSERT_TRUE(waitUntil([&] { return loginsAt(second) >= 1; }, 5s));
    const size_t firstRound = loginsAt(first) + loginsAt(second);
    EXPECT_EQ(firstRound, 3u);  // the login that came in, and one refusal at each
    // Then one try per delay at most, each refused, moving on from gate to gate.
    std::this_thread::sleep_for(2000ms);  // the pace is what is measured
    const size_t later = loginsAt(first) + loginsAt(second) - firstRound;
    EXPECT_LE(later, 6u) << "logins in 2 s with a 400 ms delay";
    EXPECT_GE(later, 2u) << "the client stopped trying";
    EXPECT_NE(figures().login, client_stats::LoginState::stopped);

    // A gate that lets it in again ends the refusals.
    first.autoAnswer(gatecmd::LOGIN, loginAnswer(0));
    second.autoAnswer(gatecmd::LOGIN, loginAnswer(0));
    EXPECT_TRUE(waitUntil([&] { return figures().login == client_stats::LoginState::logged_in; }, 5s));
    mgr->stop();
}

}  // namespace
