#include "tunnel/local_relay_mgr.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "stats/client_stats.h"
#include "localcommon/relay_test_support.h"

// A connection that dialed its relay early (relay_early_dial) and is then granted a
// flag for another relay, as when a new login named another relay while the flag was
// asked for: the early connection closes without a byte, and the tunnel goes to the
// relay its flag is for, every byte through.

namespace {

using devkit::relay_peer;
using devkit::relay_step;
using std::chrono::milliseconds;

client_stats::Snapshot figures() { return Singleton<client_stats>::instance().snapshot(); }

class EarlyRelayChanged : public relaytest::TunnelFixture {
protected:
    void SetUp() override {
        TunnelFixture::SetUp();
        mgr().setEarlyDial(true);
        // At the accept, on its thread, as the gate client does: the relay of the login
        // then in force.
        mgr().setAcceptCallback([this](const LocalAccepted& l, const ConnectionPtr& c) {
            EXPECT_TRUE(mgr().dialEarly(c, "127.0.0.1", relay.port()));
            accepted.push(l, c);
        });
    }
    void TearDown() override {
        mgr().setEarlyDial(false);
        TunnelFixture::TearDown();
    }
};

TEST_F(EarlyRelayChanged, TheFlagGoesToTheNewRelayAndTheEarlyConnectionEndsUnused) {
    relay_peer next;
    const std::string flag = relaytest::flagFor(7);
    next.setScript({relay_step::Send(relay_peer::answer('b', flag)), relay_step::Echo()});
    const int port = listen();
    const std::uint64_t unused = figures().relayEarlyUnused;

    TestSocket program(static_cast<unsigned short>(port));
    ASSERT_TRUE(program.connected());
    relaytest::AcceptQueue::Item item = accepted.next();
    ASSERT_TRUE(item.second != nullptr);
    // The early connection stands before the flag comes.
    ASSERT_TRUE(relay.waitConnections(1, milliseconds(5000)));
    mgr().noticeStartRemote(flag, "127.0.0.1", next.port(), item.second);

    const std::string bytes = relay_peer::pattern(0, 50000);
    ASSERT_TRUE(program.send(bytes));
    EXPECT_EQ(program.read(bytes.size(), milliseconds(10000)), bytes);
    ASSERT_TRUE(next.waitConnections(1, milliseconds(5000)));
    EXPECT_EQ(next.info(0).record, relay_peer::answer('b', flag));

    ASSERT_TRUE(relay.waitDone(0, milliseconds(5000)));
    const devkit::relay_conn_info early = relay.info(0);
    EXPECT_EQ(early.record, "");
    EXPECT_EQ(early.received_count, 0u);
    EXPECT_TRUE(early.client_closed);
    EXPECT_EQ(figures().relayEarlyUnused, unused + 1);
    program.close();
}

}  // namespace
