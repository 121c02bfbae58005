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
    LoopbackPair() : acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)),
                     client(io), server(io) {
        client.connect(acceptor.local_endpoint());
        acceptor.accept(server);
    }
    asio::io_context io;
    tcp::acceptor acceptor;
    tcp::socket client;
    tcp::socket server;
};

TEST(TcpKeepalive, SetsEveryOptionOnAConnectedSocket) {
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
        ASSERT_EQ(sockopt::keepalive(fd).enabled, 0);
        boost::system::error_code ec;
        ASSERT_TRUE(c.settings.applyTo(pair.client, ec)) << ec.message();
        EXPECT_EQ(sockopt::keepalive(fd), sockopt::expected(c.settings));
    }
    // About 30 s in both cases: idle (probes) and data in flight (user time-out).
    const tcp_keepalive d;
    EXPECT_LE(d.idleSec + d.intervalSec * d.probes, 30);
    EXPECT_EQ(d.userTimeoutMs, 30000u);
}

TEST(TcpKeepalive, ReportsTheErrorOfABadDescriptor) {
    boost::system::error_code ec;
    EXPECT_FALSE(tcp_keepalive().apply(-1, ec));
    EXPECT_EQ(ec.value(), EBADF);
}

}  // namespace
