// A client draining while on a fallback gate: its ports close, and neither the gate
// in use nor the first gate, once the client is back there, opens one again. The
// client's manager in this process, with a short probe interval; the gates are
// scriptable peers. Alone in its program: a drain is for the rest of the process.

#include "client_mgr.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "gate_peer.h"
#include "gate_script.h"
#include "gatemessage.pb.h"
#include "log_capture.h"
#include "port_for_the_client.h"
#include "stats/client_stats.h"
#include "wait_until.h"

using namespace std::chrono_literals;
using namespace client_test;

namespace {

void orderPort(GatePeer& gate, int port) { client_test::orderPort(gate, port, 22); }

TEST(FallbackDrain, NoGateOpensAPortOnceTheDrainHasBegun) {
    LogCapture log;
    // Nothing on the first gate's port yet: the client logs in on the second.
    const int firstPort = portForTheClient();
    GatePeer second;
    second.autoAnswer(gatecmd::LOGIN, welcome());
    RPCTimings timings;
    timings.reconnectDelay = 100ms;
    client_mgr_options options;
    options.gate_fallback = {gate_endpoint{"127.0.0.1", second.port()}};
    options.primary_probe = 300ms;
    auto mgr = std::make_unique<client_mgr>("127.0.0.1", firstPort, timings, options);
    mgr->NoticeLogin(true, "alice", "pw", RPCConnectionPtr());
    ASSERT_TRUE(waitUntil([&] { return figures().login == client_stats::LoginState::logged_in; }, 5s));
    const int before = portForTheClient();
    orderPort(second, before);
    ASSERT_TRUE(waitUntil([&] { return accepts(before); }, 5s));

    EXPECT_EQ(Singleton<local_relay_mgr>::instance().drain(), 1u);
    EXPECT_FALSE(accepts(before));
    const int during = portForTheClient();
    orderPort(second, during);
    ASSERT_TRUE(waitUntil([&] { return log.count("draining, not opened") == 1; }, 5s));

    // The first gate back: the client returns there, and its order opens nothing.
    GatePeer first(static_cast<unsigned short>(firstPort));
    first.autoAnswer(gatecmd::LOGIN, welcome());
    ASSERT_TRUE(waitUntil([&] { return figures().gate == "127.0.0.1:" + std::to_string(firstPort); }, 5s));
    const int back = portForTheClient();
    orderPort(first, back);
    ASSERT_TRUE(waitUntil([&] { return log.count("draining, not opened") == 2; }, 5s));
    EXPECT_FALSE(accepts(during));
    EXPECT_FALSE(accepts(back));
    EXPECT_TRUE(Singleton<local_relay_mgr>::instance().snapshot().ports.empty());
    mgr->stop();
}

}  // namespace
