#include "net/tcp_keepalive.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "sockopt.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A connected loopback pair: the options are only meaningful on a real connection.
struct LoopbackPair {
    // Port 0 lets the system pick a free port, which local_endpoint() then reports.
    LoopbackPair() : acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)),
                     client(io), server(io) {
        // Connecting before accepting works on one thread because the acceptor already listens and
        // the kernel queues the connection.
        client.connect(acceptor.local_endpoint());
        acceptor.accept(server);
    }
    // Declared first so that it outlives the sockets that use it.
    asio::io_context io;
    tcp::acceptor acceptor;
    tcp::socket client;
    tcp::socket server;
};

TEST(TcpKeepalive, SetsEveryOptionOnAConnectedSocket) {
    // Four different values, so that two options mixed up would show.
    tcp_keepalive custom;
    custom.idleSec = 7;
    custom.intervalSec = 2;
    custom.probes = 4;
    custom.userTimeoutMs = 12345;
    const struct {
        const char* name;
        tcp_keepalive settings;
    } cases[] = {{"defaults", tcp_keepalive()}, {"custom", custom}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackPair pair;
        const int fd = static_cast<int>(pair.client.native_handle());
        // Keepalive starts switched off, so what is read back afterwards was set by applyTo().
        ASSERT_EQ(sockopt::keepalive(fd).enabled, 0);
        boost::system::error_code ec;
        ASSERT_TRUE(c.settings.applyTo(pair.client, ec)) << ec.message();
        EXPECT_EQ(sockopt::keepalive(fd), sockopt::expected(c.settings));
    }
    // About 30 s in both cases: idle (probes) and data in flight (user time-out).
    const tcp_keepalive d;
    // Seconds of silence before the first probe plus the time for all probes to go unanswered; the
    // user time-out below is in milliseconds.
    EXPECT_LE(d.idleSec + d.intervalSec * d.probes, 30);
    EXPECT_EQ(d.userTimeoutMs, 30000u);
}

// Linux ends a link with a probe out once nothing has come back for the user
// time-out, but a write in flight stops the probes and restarts that count from the
// write: the worst case is a write just before the probes would have ended the link,
// probes' time plus user time-out. That sum must stay inside the bound (a second
// spare for the timers), for every bound; and the values must be ones the kernel
// takes, with more than one probe once there is room for them.
TEST(TcpKeepalive, DeadAfterValuesKeepTheWorstCaseInsideTheBound) {
    for (int d = tcp_keepalive::kMinDeadAfterSec; d <= tcp_keepalive::kMaxDeadAfterSec; ++d) {
        const tcp_keepalive k = tcp_keepalive::forDeadAfter(d);
        const int probing = k.idleSec + k.probes * k.intervalSec;
        ASSERT_LE(probing * 1000 + static_cast<int>(k.userTimeoutMs), (d - 1) * 1000) << d;
        // The user time-out no shorter than the probes: it decides once one is out.
        ASSERT_GE(static_cast<int>(k.userTimeoutMs), probing * 1000) << d;
        ASSERT_GE(k.idleSec, 1) << d;
        ASSERT_GE(k.intervalSec, 1) << d;
        ASSERT_GE(k.probes, d >= 8 ? 2 : 1) << d;
        ASSERT_LE(k.idleSec, 32767) << d;  // the kernel's limits
        ASSERT_LE(k.intervalSec, 32767) << d;
        ASSERT_LE(k.probes, 127) << d;
    }
    // The default bound: probes after 3 s of silence, every 2 s, and 9 s of user time-out.
    const tcp_keepalive gate = tcp_keepalive::forDeadAfter(20);
    EXPECT_EQ(sockopt::Keepalive({1, gate.idleSec, gate.intervalSec, gate.probes,
                                  static_cast<int>(gate.userTimeoutMs)}),
              sockopt::Keepalive({1, 3, 2, 3, 9000}));
    // And it applies to a real socket.
    LoopbackPair pair;
    boost::system::error_code ec;
    ASSERT_TRUE(gate.applyTo(pair.client, ec)) << ec.message();
    EXPECT_EQ(sockopt::keepalive(static_cast<int>(pair.client.native_handle())),
              sockopt::expected(gate));
}

TEST(TcpKeepalive, ReportsTheErrorOfABadDescriptor) {
    boost::system::error_code ec;
    EXPECT_FALSE(tcp_keepalive().apply(-1, ec));
    EXPECT_EQ(ec.value(), EBADF);
}

}  // namespace
