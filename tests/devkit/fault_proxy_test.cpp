/*
 * Runs a fault_proxy between two loopback sockets that the test itself holds, so that what one end
 * sent can be compared with what the other end received. The fixture opens a listener, points the
 * proxy at it, and connect() returns the socket on either side of one proxied connection. The
 * tests give the proxy text commands through execute(), check its reply, and then look at the
 * bytes, the kind of close, the counters and the kernel's TCP state. A fault set without a link
 * number also applies to connections made later, so "pass" has to clear it before the next step.
 */
#include "fault_proxy.h"

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_socket.h"

namespace {

using std::chrono::milliseconds;

// The i / 253 term keeps the bytes from repeating every 256, so a lost or shifted block shows up
// in a comparison. With seed 0, byte 0 is 0, but byte 256 is (7936 + 1) & 0xff = 1.
std::string pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + i / 253 + seed) & 0xff);
    return s;
}

// A proxy in front of a loopback listener of the test's own; connect() returns the
// client's end and the target's end of one connection through the proxy.
class FaultProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        listenFd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        ASSERT_EQ(::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        // The backlog lets the kernel complete the proxy's connection before the test calls
        // accept().
        ASSERT_EQ(::listen(listenFd, 16), 0);
        // The port was left at 0, so the kernel chose one; this call overwrites addr with the real
        // port, which becomes the proxy's target.
        ASSERT_EQ(::getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        fault_proxy::options opts;
        opts.target_port = ntohs(addr.sin_port);
        proxy.reset(new fault_proxy(opts));
        std::string error;
        ASSERT_TRUE(proxy->start(error)) << error;
    }
    // The proxy goes first, while the listener it connects to is still open.
    void TearDown() override {
        proxy.reset();
        ::close(listenFd);
    }

    struct Pair {
        std::unique_ptr<TestSocket> client;
        std::unique_ptr<TestSocket> target;
    };
    // Target stays null if nothing arrives within three seconds, so callers must check it. The two
    // ends are matched by order alone: each call accepts its own connection before another client
    // is started.
    Pair connect() {
        Pair p;
        p.client.reset(new TestSocket(proxy->endpoint().port()));
        pollfd ready{listenFd, POLLIN, 0};
        if (::poll(&ready, 1, 3000) == 1) {
            p.target.reset(
                new TestSocket(::accept(listenFd, nullptr, nullptr), TestSocket::Adopt()));
        }
        return p;
    }

    int listenFd = -1;
    std::unique_ptr<fault_proxy> proxy;
};

TEST_F(FaultProxyTest, EachFaultBendsTheBytesAsTold) {
    enum class End { open, fin, rst };
    struct Case {
        const char* command;  // empty: no fault
        bool up;              // bytes go from the client to the target
        std::size_t sent;
        std::size_t arrive;  // at most this many arrive (exactly, except after a reset)
        End end;             // what the receiving end sees afterwards
    };
    // Each command runs before its connection exists and names no link, so it takes effect on the
    // connection made next.
    const std::vector<Case> cases = {
        {"", true, 200000, 200000, End::open},
        {"", false, 200000, 200000, End::open},
        {"drop up", true, 3000, 0, End::open},
        {"drop down", false, 3000, 0, End::open},
        {"pause up", true, 3000, 0, End::open},
        {"pause both", false, 3000, 0, End::open},
        {"cut fin up 1000", true, 5000, 1000, End::fin},
        {"cut fin down 0", false, 5000, 0, End::fin},
        {"cut rst down 500", false, 5000, 500, End::rst},
        {"cut rst up 70000", true, 200000, 70000, End::rst},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("command: ") + c.command + (c.up ? " (up)" : " (down)"));
        // Just the "ok" is compared, because the rest of the reply differs by command.
        if (*c.command) {
            ASSERT_EQ(proxy->execute(c.command).compare(0, 2, "ok"), 0);
        }
        Pair p = connect();
        ASSERT_TRUE(p.client && p.target && p.client->connected());
        TestSocket& from = c.up ? *p.client : *p.target;
        TestSocket& to = c.up ? *p.target : *p.client;
        const std::string data = pattern(c.sent, static_cast<unsigned>(c.sent));
        // A thread sends because 200000 bytes may not fit in the socket buffers, and send() could
        // then block before this thread starts to read.
        std::thread writer([&] { from.send(data); });
        // Where nothing is to arrive, a short wait shows that nothing does.
        const std::string got =
            to.read(c.sent, milliseconds(c.arrive == 0 && c.end == End::open ? 300 : 3000));
        // A reset can discard bytes that were delivered but not yet read, so here the limit is
        // only an upper bound.
        if (c.end == End::rst) {
            EXPECT_LE(got.size(), c.arrive);
        } else {
            EXPECT_EQ(got.size(), c.arrive);
        }
        EXPECT_TRUE(got == data.substr(0, got.size())) << "bytes changed on the way";
        switch (c.end) {
            case End::open:
                EXPECT_FALSE(to.waitClosed(milliseconds(100)));
                break;
            case End::fin:
                EXPECT_TRUE(to.waitClosed(milliseconds(3000)));
                // An error of 0 means an orderly end of stream, which tells a FIN from a reset.
                EXPECT_EQ(to.closeError(), 0);
                EXPECT_TRUE(from.waitClosed(milliseconds(3000))) << "both ends are cut";
                break;
            case End::rst:
                EXPECT_TRUE(to.waitClosed(milliseconds(3000)));
                EXPECT_EQ(to.closeError(), ECONNRESET);
                break;
        }
        // The writer may still be in send(): shutting its side down ends that call, and
        // the sockets are closed only once the writer is done with them.
        from.shutdownSend();
        writer.join();
        p.client->close();
        p.target->close();
        ASSERT_EQ(proxy->execute("pass"), "ok pass");
    }
    // The dropped counts come from the two "drop" cases alone, 3000 bytes each way; paused bytes
    // and those beyond a cut are not included. The four cut cases count once each, although both
    // ends are closed.
    const fault_proxy::figures f = proxy->stats();
    EXPECT_EQ(f.accepted, cases.size());
    EXPECT_EQ(f.dropped[fault_link::up], 3000u);
    EXPECT_EQ(f.dropped[fault_link::down], 3000u);
    EXPECT_EQ(f.cuts, 4u);
}

TEST_F(FaultProxyTest, HeldBytesGoOnOnceTheFaultIsLiftedAndCommandsCanNameOneLink) {
    ASSERT_EQ(proxy->execute("delay 300"), "ok delay");
    Pair slow = connect();
    ASSERT_TRUE(slow.target);
    // The clock starts before the send, so the measured time cannot be shorter than the delay
    // itself.
    const auto sentAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(slow.client->send("late"));
    EXPECT_EQ(slow.target->read(4), "late");
    EXPECT_GE(std::chrono::steady_clock::now() - sentAt, milliseconds(300));
    ASSERT_EQ(proxy->execute("pass"), "ok pass");

    Pair one = connect();
    Pair two = connect();
    ASSERT_TRUE(one.target && two.target);
    // The slow link is still open, which makes three. The indexes below rely on links() listing
    // them in the order they were made: slow, one, two.
    const auto links = proxy->links();
    ASSERT_EQ(links.size(), 3u);
    const std::string second = "#" + std::to_string(links[1].id);
    const std::string third = "#" + std::to_string(links[2].id);

    ASSERT_EQ(proxy->execute("pause up " + second), "ok pause");
    ASSERT_TRUE(one.client->send("held"));
    ASSERT_TRUE(two.client->send("free"));
    // Reading the free link first shows that the proxy is forwarding, so the silence on the other
    // comes from the pause.
    EXPECT_EQ(two.target->read(4), "free");
    EXPECT_EQ(one.target->read(4, milliseconds(200)), "");
    ASSERT_EQ(proxy->execute("resume " + second), "ok resume");
    EXPECT_EQ(one.target->read(4), "held");

    // Without a byte count the cut acts at once on the open link, and the reply ends with the
    // number of links cut.
    ASSERT_EQ(proxy->execute("cut rst " + third), "ok cut 1");
    EXPECT_TRUE(two.client->waitClosed());
    EXPECT_EQ(two.client->closeError(), ECONNRESET);
    ASSERT_TRUE(one.client->send("still"));
    EXPECT_EQ(one.target->read(5), "still");

    EXPECT_EQ(proxy->execute("cut rst #999").compare(0, 5, "error"), 0);
    EXPECT_EQ(proxy->execute("pause sideways").compare(0, 5, "error"), 0);
    EXPECT_EQ(proxy->execute("frobnicate").compare(0, 5, "error"), 0);
}

TEST_F(FaultProxyTest, BlackHoleLeavesTheClientsBytesUnacknowledged) {
    std::string why;
    if (!packet_filter::available(why)) GTEST_SKIP() << why;
    Pair dead = connect();
    ASSERT_TRUE(dead.target);
    ASSERT_EQ(proxy->execute("blackhole"), "ok blackhole 1");
    ASSERT_TRUE(dead.client->send(pattern(1000, 1)));
    EXPECT_EQ(dead.target->read(1000, milliseconds(500)), "");
    // A proxy that merely stops reading would still have its kernel acknowledge the data.
    // Unacknowledged segments together with a retransmission or backoff show that the segments
    // themselves are lost; the 500 ms read above gives the retransmission timer time to fire.
    tcp_info info{};
    socklen_t len = sizeof(info);
    ASSERT_EQ(::getsockopt(dead.client->native(), IPPROTO_TCP, TCP_INFO, &info, &len), 0);
    EXPECT_GT(info.tcpi_unacked, 0u) << "the kernel still acknowledges the client's segments";
    EXPECT_GT(info.tcpi_retransmits + info.tcpi_backoff, 0u);

    // Only that connection is gone: a new one through the same proxy works.
    Pair fresh = connect();
    ASSERT_TRUE(fresh.target);
    ASSERT_TRUE(fresh.client->send("alive"));
    EXPECT_EQ(fresh.target->read(5), "alive");
    EXPECT_EQ(proxy->stats().blackholes, 1u);
}

}  // namespace
