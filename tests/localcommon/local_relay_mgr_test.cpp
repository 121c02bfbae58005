#include "tunnel/local_relay_mgr.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <set>
#include <tuple>
#include <string>
#include <thread>
#include <vector>

#include "stats/client_stats.h"
#include <boost/asio/post.hpp>
#include <sched.h>

#include "net/accept_spread.h"

#include "held_call.h"
#include "log_text.h"
#include "port_for_the_client.h"
#include "sockopt.h"
#include "localcommon/relay_test_support.h"
#include "log/terminal_writer.h"

// Listening ports, accepting, transaction ids and the table of running tunnels.

namespace {

using devkit::relay_peer;
using devkit::relay_step;
using relaytest::AcceptQueue;
using std::chrono::milliseconds;

// The counters belong to one process-wide object, so tests take a snapshot first and compare
// differences; absolute values would include what earlier tests did.
client_stats::Snapshot figures() { return Singleton<client_stats>::instance().snapshot(); }

// A port another socket listens on, on every IPv4 address as the manager binds: its
// descriptor (-1 when none could be made), its number in port.
int holdPortOnEveryAddress(unsigned short& port) {
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof(addr);
    if (holder < 0 || ::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(holder, 1) != 0 || ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (holder >= 0) ::close(holder);
        return -1;
    }
    port = ntohs(addr.sin_port);
    return holder;
}

class RelayMgr : public relaytest::TunnelFixture {};

// Starting a port that already listens succeeds and replaces just the target. A connection
// accepted before the second start keeps the target it was accepted with, which is why one client
// connects on either side of the call.
TEST_F(RelayMgr, SecondStartListenKeepsTheAcceptorAndRetargetsLaterConnections) {
    const int port = listen("10.0.0.1", 22);
    // Taken after the port is open, so an equal figure at the end shows that the second start did
    // not count the port twice.
    const std::uint64_t portsOpen = figures().portsOpen;
    TestSocket before(port);
    const AcceptQueue::Item first = accepted.next();
    ASSERT_TRUE(first.second != nullptr);

    // The writer is flushed before the capture ends; otherwise a line still pending in it could
    // miss the captured text.
    testing::internal::CaptureStdout();
    EXPECT_TRUE(mgr().startListen(port, "other", "127.0.0.1", 1, "10.0.0.2", 2222));
    terminal_writer::instance().flush(std::chrono::seconds(2));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "port(" + std::to_string(port) + ") to (10.0.0.1:22)is already listening.\n");

    TestSocket after(port);
    const AcceptQueue::Item second = accepted.next();
    ASSERT_TRUE(second.second != nullptr);
    EXPECT_EQ(first.first.target.localip, "10.0.0.1");
    EXPECT_EQ(second.first.target.localip, "10.0.0.2");
    EXPECT_EQ(second.first.target.localport, 2222);
    // What the port was opened with stays.
    EXPECT_EQ(second.first.user, "user");
    // The peer port also stays at 22 from the first start, although the same connection's target
    // already says 2222.
    EXPECT_EQ(second.second->getPeerPort(), 22);
    EXPECT_EQ(second.first.key, second.second->getKey());
    EXPECT_EQ(figures().portsOpen, portsOpen);

    first.second->stop(false);
    second.second->stop(false);
}

TEST_F(RelayMgr, PortThatCannotBeOpenedFailsAndLeavesNoEntry) {
    unsigned short heldPort = 0;
    const int holder = holdPortOnEveryAddress(heldPort);
    ASSERT_GE(holder, 0);

    struct Case {
        int port;
        const char* error;
    };
    const Case cases[] = {
        {heldPort, "Address already in use"},  // held by another socket
        {65536 + 4464, "out of range"},  // would wrap to port 4464
        {65536, "out of range"},         // would be an ephemeral port
        {0, "out of range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        testing::internal::CaptureStdout();
        EXPECT_FALSE(mgr().startListen(c.port, "user", "127.0.0.1", 1, "10.0.0.1", 22));
        terminal_writer::instance().flush(std::chrono::seconds(2));
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(printed.rfind("start listen exception| listenport=" + std::to_string(c.port) +
                                    "| err=",
                                0),
                  0u)
            << printed;
        EXPECT_NE(printed.find(c.error), std::string::npos) << printed;
        EXPECT_FALSE(mgr().isListening(c.port));
    }
    ::close(holder);
    EXPECT_EQ(log.count("msg=start local port exception|"), 4u);
    EXPECT_TRUE(log.contains("Address already in use"));
}

// Closing a port ends accepting alone: a tunnel that is already up no longer depends on the
// listening port and must go on carrying data both ways.
TEST_F(RelayMgr, StopListenEndsAcceptingButNotRunningTunnels) {
    relay.setScript({relay_step::Send(relay_peer::answer('b', relaytest::flagFor(1))),
                     relay_step::Echo()});
    const int port = listen();
    const std::uint64_t portsOpen = figures().portsOpen;
    Tunnel t = open(port, relaytest::flagFor(1));
    ASSERT_TRUE(t.client->send("up"));
    // Reading the echo back proves that the tunnel is in its data phase before the port is closed.
    ASSERT_EQ(t.client->read(2, milliseconds(5000)), "up");

    mgr().stopListen(port, "user");
    mgr().stopListen(port, "user");  // not listening any more: ignored
    EXPECT_FALSE(mgr().isListening(port));
    // Down by one after two calls: the repeated stop must not lower the figure again.
    EXPECT_EQ(figures().portsOpen, portsOpen - 1);
    // The manager's entry is gone at once, but the socket gets up to two seconds to stop taking
    // connections. Each probe makes a fresh connection and drops it.
    EXPECT_TRUE(waitUntil([&] { return !TestSocket(port).connected(); }, milliseconds(2000)))
        << "port still accepts";

    ASSERT_TRUE(t.client->send("still"));
    EXPECT_EQ(t.client->read(5, milliseconds(5000)), "still");
    t.client->close();
}

TEST_F(RelayMgr, SuccessiveConnectionsGetIdsThatDifferInTheCounterDigits) {
    const int port = listen();
    TestSocket a(port);
    TestSocket b(port);
    const ConnectionPtr first = accepted.next().second;
    const ConnectionPtr second = accepted.next().second;
    ASSERT_TRUE(first && second);

    // "000f", the creation time in hex, three hex digits of the accept counter, "-00000".
    for (const ConnectionPtr& c : {first, second}) {
        const std::string& key = c->getKey();
        ASSERT_EQ(key.size(), 21u) << key;
        EXPECT_EQ(key.substr(0, 4), "000f");
        EXPECT_EQ(key.substr(15), "-00000");
        EXPECT_EQ(key.substr(4, 11).find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_EQ(std::strtol(key.substr(4, 8).c_str(), nullptr, 16),
                  static_cast<long>(c->getCreateTime()));
    }
    const long c1 = std::strtol(first->getKey().substr(12, 3).c_str(), nullptr, 16);
    const long c2 = std::strtol(second->getKey().substr(12, 3).c_str(), nullptr, 16);
    // Taken on whichever threads accepted them, in either order.
    EXPECT_TRUE((c1 + 1) % 4096 == c2 || (c2 + 1) % 4096 == c1) << c1 << ", " << c2;
    // The id is the key of the connection's log lines.
    EXPECT_TRUE(log.contains("[" + second->getKey() + "]:handleAccept| listenport=22| msg=ok|"));

    first->stop(false);
    second->stop(false);
}

// Finds leaks by comparing the process's open descriptors before and after five further rounds of
// eight tunnels. The relay peer lives in this process too, so its sockets are part of the count
// and must also be closed.
TEST_F(RelayMgr, ManyTunnelsGiveBackEveryDescriptorAndTableEntry) {
    relay.setScript({relay_step::Send(relay_peer::answer('b', relaytest::flagFor(2))),
                     relay_step::Echo()});
    const int port = listen();

    // Rounds of tunnels open at the same time, each carrying a little data.
    unsigned n = 0;
    // A failed ASSERT inside this lambda leaves the lambda alone; the test itself runs on.
    auto runRound = [&] {
        std::vector<Tunnel> batch;
        // The numbers continue across rounds, 1000 to 1007 in the first and up to 1047 in the
        // sixth, so no two tunnels are given the same one.
        for (int i = 0; i < 8; ++i) batch.push_back(open(port, relaytest::flagFor(1000 + n++)));
        for (Tunnel& t : batch) {
            ASSERT_TRUE(t.client->send("x"));
            EXPECT_EQ(t.client->read(1, milliseconds(5000)), "x");
        }
        for (Tunnel& t : batch) t.client->close();
        EXPECT_TRUE(waitUntil([] { return mgr().pairCount() == 0; }, milliseconds(5000)));
    };
    // The first round also makes each I/O context's own descriptors (made once,
    // on first use); the count is taken after it.
    runRound();
    // An empty table does not yet mean closed sockets. Waiting until the connection objects are
    // gone and the relay has finished with its side keeps first-round descriptors out of the
    // baseline.
    EXPECT_TRUE(waitUntil([&] { return accepted.allGone(); }, milliseconds(5000)));
    for (std::size_t i = 0; i < relay.connectionCount(); ++i) {
        EXPECT_TRUE(relay.waitDone(i, milliseconds(5000)));
    }
    // Pipes the I/O threads keep for their next moves (a few each) are not a tunnel's.
    auto tunnelFds = [] {
        // A pipe has two descriptors, so 40 open descriptors with 3 kept pipes count as 34.
        return relaytest::fdCount() - 2 * static_cast<int>(relay_move_cache::counts().pipes);
    };
    const int fdsBefore = tunnelFds();
    const std::uint64_t endedBefore = figures().tunnelsEnded;
    for (int round = 0; round < 5; ++round) runRound();
    // Polled, because the last round's sockets may close a little after its tunnels have left the
    // table.
    EXPECT_TRUE(waitUntil([&] { return tunnelFds() == fdsBefore; }, milliseconds(5000)))
        << tunnelFds() << " descriptors open, " << fdsBefore << " before";
    // The baseline was taken after the first round, so its eight tunnels are not among these 40.
    EXPECT_EQ(figures().tunnelsEnded - endedBefore, 5u * 8u);
}

// Follows one port and one tunnel through the counters: totals such as accepted and bytes only
// grow, while portsOpen and tunnelsOpen must come back to where they began.
TEST_F(RelayMgr, CountersFollowPortsAcceptsAndTunnels) {
    client_stats& stats = Singleton<client_stats>::instance();
    const client_stats::Snapshot before = stats.snapshot();
    relay.setScript({relay_step::Send(relay_peer::answer('b', relaytest::flagFor(4))),
                     relay_step::Echo()});
    const int port = listen();
    EXPECT_EQ(stats.snapshot().portsOpen, before.portsOpen + 1);

    Tunnel t = open(port, relaytest::flagFor(4));
    ASSERT_TRUE(t.client->send("12345"));
    ASSERT_EQ(t.client->read(5, milliseconds(5000)), "12345");
    client_stats::Snapshot during = stats.snapshot();
    EXPECT_EQ(during.accepted, before.accepted + 1);
    EXPECT_EQ(during.tunnelsOpen, before.tunnelsOpen + 1);
    EXPECT_EQ(during.setupCount, before.setupCount + 1);
    // The sum is in microseconds, so for this single tunnel the bound means a set-up of under five
    // seconds.
    EXPECT_LT(during.setupSumMicros - before.setupSumMicros, 5000000u);
    EXPECT_EQ(during.bytesToRelay, before.bytesToRelay + 5);
    // Five bytes, although the relay sent its answer first: what it sends during set-up is not
    // counted as tunnel data.
    EXPECT_EQ(during.bytesFromRelay, before.bytesFromRelay + 5);

    t.client->close();
    // The tunnel ends on another thread some time after the client closes, so this is polled;
    // portsOpen below has to be right as soon as stopListen returns.
    EXPECT_TRUE(waitUntil([&] { return stats.snapshot().tunnelsOpen == before.tunnelsOpen; },
                          milliseconds(5000)));
    mgr().stopListen(port, "user");
    EXPECT_EQ(stats.snapshot().portsOpen, before.portsOpen);
}

// A socket to 127.0.0.1:port whose connect is only started (non-blocking).
int startConnect(int port) {
    // Being non-blocking, a connect never holds up the caller, so thousands can be started in a
    // row. The caller owns the descriptor and must close it.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<unsigned short>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    return fd;
}

// Makes accept fail for lack of descriptors while a connection waits, then frees them and expects
// the port to carry on by itself. The checks in between are put off until the process can open
// descriptors again.
TEST_F(RelayMgr, AcceptErrorPausesThePortInsteadOfEndingIt) {
#ifdef CLIENT_SANITIZE_UNDEFINED
    // UBSan checks a dynamic type by first testing the vtable's memory through a pipe,
    // which cannot be made while every descriptor is taken: it then reports a false
    // "invalid vptr". The plain and the ThreadSanitizer builds run this test.
    GTEST_SKIP() << "not under UBSan: its type checks need a free descriptor";
#endif
    const int port = listen();
    const std::uint64_t pausesBefore = figures().acceptPauses;
    // Made before the descriptors run out; connecting it later needs no new one. It also serves as
    // the socket that the filler copies.
    const int waiting = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(waiting, 0);

    // Every descriptor number below a lowered limit is taken: the next accept fails
    // with EMFILE.
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    // Lowering the soft limit keeps the filler loop short. The 64 spare numbers leave room to set
    // up before they are used up on purpose.
    low.rlim_cur = static_cast<rlim_t>(relaytest::fdCount() + 64);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> filler;
    // dup takes the lowest free number, so it fills gaps as well and fails once none is left below
    // the limit.
    for (int fd; (fd = ::dup(waiting)) >= 0;) filler.push_back(fd);
    // Saved at once, since any later system call may overwrite errno.
    const int fillError = errno;

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<unsigned short>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(waiting, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    // The kernel completes the client's handshake without accept, so the connection stays queued
    // while accept fails. The result is kept, not asserted: returning here would leave the process
    // without descriptors.
    const bool paused =
        waitUntil([&] { return figures().acceptPauses > pausesBefore; }, milliseconds(5000));
    for (int fd : filler) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old);
    ASSERT_EQ(fillError, EMFILE);
    ASSERT_TRUE(paused) << "the accept did not fail and pause";

    // Once descriptors are free again the waiting connection is taken, and so are later ones.
    const AcceptQueue::Item first = accepted.next(milliseconds(3000));
    ASSERT_TRUE(first.second != nullptr) << "the port stopped accepting after the error";
    TestSocket later(port);
    const AcceptQueue::Item second = accepted.next();
    ASSERT_TRUE(second.second != nullptr);
    EXPECT_TRUE(mgr().isListening(port));
    first.second->stop(false);
    second.second->stop(false);
    ::close(waiting);
}

TEST_F(RelayMgr, RelayEndpointThatIsOneOfOurPortsIsRefused) {
    const int port = listen();
    // A relay at one of our own ports would be accepted as a new local connection,
    // which asks for a tunnel to the same relay, and so on.
    for (const char* ip : {"127.0.0.1", "127.1.2.3", "0.0.0.0", "::1", "::ffff:127.0.0.1"}) {
        SCOPED_TRACE(ip);
        const std::uint64_t refused = figures().relayLoopsRefused;
        Tunnel t = open(port, relaytest::flagFor(5), ip, port);
        std::string rest;
        EXPECT_TRUE(t.client->readToEof(rest, milliseconds(5000))) << "local connection kept";
        // A loop would show up as one more accept, so the queue has to stay empty for the whole
        // 300 ms.
        EXPECT_TRUE(accepted.next(milliseconds(300)).second == nullptr)
            << "the relay side connected to our own port";
        EXPECT_EQ(figures().relayLoopsRefused, refused + 1);
    }
    EXPECT_EQ(mgr().pairCount(), 0u);
}

TEST_F(RelayMgr, BurstOfConnectionsIsAcceptedWhole) {
    const int burst = 2000;
    int somaxconn = 0;
    std::ifstream("/proc/sys/net/core/somaxconn") >> somaxconn;
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    const rlim_t need = static_cast<rlim_t>(2 * burst + 200);
    if (somaxconn <= burst || lim.rlim_max < need) {
        GTEST_SKIP() << "needs net.core.somaxconn > " << burst << " and " << need
                     << " descriptors (somaxconn " << somaxconn << ", hard limit "
                     << lim.rlim_max << ")";
    }
    const rlimit old = lim;
    if (lim.rlim_cur < need) {
        lim.rlim_cur = need;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
    }

    // The first connection each accepting thread takes holds that thread while the
    // whole burst arrives, as busy threads would: the kernel's queue alone must hold it.
    mgr().setCpuCount(4);
    std::mutex m;
    std::vector<ConnectionPtr> conns;
    std::set<std::thread::id> holding;
    std::atomic<bool> release{false};
    mgr().setAcceptCallback([&](const LocalAccepted&, const ConnectionPtr& c) {
        bool first;
        {
            std::lock_guard<std::mutex> lock(m);
            first = holding.insert(std::this_thread::get_id()).second;
            conns.push_back(c);
        }
        if (first) waitUntil([&] { return release.load(); }, milliseconds(30000));
    });
    auto acceptedCount = [&] {
        std::lock_guard<std::mutex> lock(m);
        return conns.size();
    };
    const int port = listen();
    const int listener = relaytest::listeningFd(port);
    ASSERT_GE(listener, 0);
    std::vector<int> clients;
    for (std::size_t held = 1; held <= 3; ++held) {
        clients.push_back(startConnect(port));
        ASSERT_TRUE(waitUntil([&] { return acceptedCount() == held; }, milliseconds(5000)));
    }
    for (int i = 0; i < burst; ++i) clients.push_back(startConnect(port));

    // A listening socket's TCP_INFO gives its accept queue's length and limit. A
    // connection the queue cannot take is dropped and retried by the kernel later.
    tcp_info info{};
    const bool queued = waitUntil(
        [&] {
            socklen_t len = sizeof(info);
            ::getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &len);
            return info.tcpi_unacked >= static_cast<unsigned>(burst);
        },
        milliseconds(5000));
    EXPECT_TRUE(queued) << info.tcpi_unacked << " of " << burst << " queued, queue limit "
                        << info.tcpi_sacked;
    release = true;
    EXPECT_TRUE(waitUntil([&] { return acceptedCount() == clients.size(); }, milliseconds(20000)))
        << acceptedCount() << " of " << clients.size() << " accepted";
    mgr().setAcceptCallback(nullptr);
    for (const ConnectionPtr& c : conns) c->stop(false);
    for (int fd : clients) ::close(fd);
    conns.clear();
    ::setrlimit(RLIMIT_NOFILE, &old);
}

// Reopening directly after a close must not fail because the old socket still holds the port. A
// hundred rounds give such a race between the two calls many chances to show.
TEST_F(RelayMgr, CloseThenOpenOfOnePortLeavesItOpen) {
    const int port = listen();
    for (int round = 0; round < 100; ++round) {
        mgr().stopListen(port, "user");
        testing::internal::CaptureStdout();
        const bool opened = mgr().startListen(port, "user", "127.0.0.1", 1, "10.0.0.1", 22);
        terminal_writer::instance().flush(std::chrono::seconds(2));
        // Captured so that a failed round can report the reason the manager printed.
        const std::string printed = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(opened) << "round " << round << ": " << printed;
    }
    TestSocket client(port);
    const AcceptQueue::Item item = accepted.next();
    ASSERT_TRUE(item.second != nullptr);
    item.second->stop(false);
}

// A port handed over by a previous instance: checked, then adopted by the gate's
// order without a bind (its queue kept what connected meanwhile); one that no order
// claims closes once the window after the login has passed.
TEST_F(RelayMgr, AnInheritedPortIsAdoptedByItsOrderAndAnUnclaimedOneCloses) {
    unsigned short claimedPort = 0;
    unsigned short unclaimedPort = 0;
    const int claimed = holdPortOnEveryAddress(claimedPort);
    const int unclaimed = holdPortOnEveryAddress(unclaimedPort);
    ASSERT_GE(claimed, 0);
    ASSERT_GE(unclaimed, 0);
    const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int idle = ::socket(AF_INET, SOCK_STREAM, 0);
    struct refusal {
        int fd;
        int port;
        const char* why;
    };
    for (const refusal& r : {refusal{claimed, claimedPort + 1, "bound to port"},
                             refusal{udp, 0, "no TCP socket"},
                             refusal{idle, 0, "not listening"}}) {
        std::string error;
        EXPECT_FALSE(mgr().adoptListen(r.fd, r.port, "user", LocalTarget{"10.0.0.1", 22}, error));
        EXPECT_NE(error.find(r.why), std::string::npos) << error;
    }
    ::close(udp);
    ::close(idle);

    std::string error;
    ASSERT_TRUE(mgr().adoptListen(claimed, claimedPort, "user", LocalTarget{"10.0.0.1", 22}, error))
        << error;
    ASSERT_TRUE(
        mgr().adoptListen(unclaimed, unclaimedPort, "user", LocalTarget{"10.0.0.1", 22}, error))
        << error;
    ports.push_back(claimedPort);
    EXPECT_EQ(mgr().unclaimedCount(), 2u);

    // Before the order: queued, not accepted (the gate's flag needs the login).
    TestSocket early(claimedPort);
    ASSERT_TRUE(early.connected());
    EXPECT_TRUE(accepted.next(milliseconds(200)).second == nullptr);
    // The order: no bind (the port is this very socket's, a bind would fail), the
    // order's target for the queued connection.
    EXPECT_TRUE(mgr().startListen(claimedPort, "user", "127.0.0.1", 1, "10.0.0.2", 2222));
    const AcceptQueue::Item item = accepted.next();
    ASSERT_TRUE(item.second != nullptr);
    EXPECT_EQ(item.first.target.localip, "10.0.0.2");
    EXPECT_EQ(item.first.target.localport, 2222);
    item.second->stop(false);
    EXPECT_EQ(mgr().unclaimedCount(), 1u);

    mgr().loggedIn(milliseconds(100));
    EXPECT_TRUE(waitUntil([&] { return !mgr().isListening(unclaimedPort); }));
    EXPECT_TRUE(waitUntil([&] { return !TestSocket(unclaimedPort).connected(); }))
        << "the unclaimed port still accepts";
    EXPECT_TRUE(mgr().isListening(claimedPort));
}

// A caller may destroy what its callback refers to as soon as the removal returns, as the burst
// test does with its locals. So the removal has to block while a call is still inside, which
// HeldCall arranges and checks.
TEST_F(RelayMgr, RemovingTheAcceptCallbackWaitsForARunningCall) {
    const int port = listen();
    HeldCall held;
    mgr().setAcceptCallback([&](const LocalAccepted&, const ConnectionPtr&) { held.enter(); });
    TestSocket client(port);
    ASSERT_TRUE(held.waitInside());
    EXPECT_TRUE(held.removalWaitsForTheCall([&] { mgr().setAcceptCallback(nullptr); }));
}

TEST_F(RelayMgr, PortsAreBoundToTheListenAddress) {
    boost::asio::io_context io;
    // Set if either opening an IPv6 socket or binding it to ::1 fails; the ::1 case is then passed
    // over.
    boost::system::error_code noV6;
    boost::asio::ip::tcp::acceptor probe(io);
    probe.open(boost::asio::ip::tcp::v6(), noV6);
    if (!noV6) probe.bind({boost::asio::ip::make_address("::1"), 0}, noV6);
    probe.close();

    struct Case {
        const char* ip;
        const char* bound;  // empty: refused
        const char* connectTo;
    };
    const Case cases[] = {
        {"", "0.0.0.0", "127.0.0.1"},
        {"127.0.0.1", "127.0.0.1", "127.0.0.1"},
        {"::1", "::1", "::1"},
        {"localhost", "", ""},
        {"127.0.0.256", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ip);
        if (std::string(c.bound) == "::1" && noV6) continue;  // no IPv6 on this host
        mgr().setListenAddress(c.ip);
        // Each case opens a port of its own, after the address is set.
        const int port = portForTheClient();
        testing::internal::CaptureStdout();
        const bool opened = mgr().startListen(port, "user", "127.0.0.1", 1, "10.0.0.1", 22);
        terminal_writer::instance().flush(std::chrono::seconds(2));
        const std::string printed = testing::internal::GetCapturedStdout();
        if (*c.bound == '\0') {
            EXPECT_FALSE(opened);
            const std::string why = std::string("listen_ip \"") + c.ip + "\" is not an IP address";
            EXPECT_NE(printed.find(why), std::string::npos) << printed;
            EXPECT_TRUE(log.contains(why + "| msg=start local port exception|"));
            continue;
        }
        ASSERT_TRUE(opened) << printed;
        boost::asio::ip::tcp::socket client(io);
        client.connect({boost::asio::ip::make_address(c.connectTo),
                        static_cast<unsigned short>(port)});
        const AcceptQueue::Item item = accepted.next();
        ASSERT_TRUE(item.second != nullptr);
        sockaddr_storage addr{};
        socklen_t len = sizeof(addr);
        ::getsockname(relaytest::listeningFd(port), reinterpret_cast<sockaddr*>(&addr), &len);
        boost::asio::ip::tcp::endpoint bound;
        // getsockname has set len to the size of the real address, 16 bytes for IPv4 and 28 for
        // IPv6. The copied family field then tells the endpoint which of the two it holds.
        std::memcpy(bound.data(), &addr, len);
        EXPECT_EQ(bound.address().to_string(), c.bound);
        item.second->stop(false);
        mgr().stopListen(port, "user");
    }
    // Puts the address back so that this setting does not reach ports opened by later tests.
    mgr().setListenAddress("");
}

TEST_F(RelayMgr, AcceptedSocketsCarryNoDelayFromTheListener) {
    // What the manager relies on: Linux copies a listening socket's TCP_NODELAY into
    // the sockets it accepts (and only then: the check tells the two apart).
    for (const bool onListener : {true, false}) {
        SCOPED_TRACE(onListener ? "listener with no-delay" : "listener without");
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor listener(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        listener.set_option(boost::asio::ip::tcp::no_delay(onListener));
        boost::asio::ip::tcp::socket client(io);
        // Connecting before accept works on a single thread, because the kernel finishes the
        // handshake and queues the connection.
        client.connect(listener.local_endpoint());
        boost::asio::ip::tcp::socket served = listener.accept();
        EXPECT_EQ(sockopt::get(served.native_handle(), IPPROTO_TCP, TCP_NODELAY) != 0, onListener);
    }

    // A connection accepted on a port has it before anything else touches its socket.
    const int port = listen();
    TestSocket client(port);
    const AcceptQueue::Item item = accepted.next();
    ASSERT_TRUE(item.second != nullptr);
    // Nothing in this test sets the option on the accepted socket, so a listener that lost it
    // would show here.
    EXPECT_NE(sockopt::get(item.second->tcpSocket().native_handle(), IPPROTO_TCP, TCP_NODELAY), 0);
    item.second->stop(false);
}

TEST_F(RelayMgr, ConnectionsLiveOnTheThreadThatAcceptedThem) {
    // Accept, set-up and data phase on one thread: no hand-over to another context
    // between the accept and the tunnel.
    std::mutex m;
    std::vector<std::pair<std::thread::id, ConnectionPtr>> conns;
    // Called on the thread that accepted, so the id recorded here is the one the connection's own
    // context has to match.
    mgr().setAcceptCallback([&](const LocalAccepted&, const ConnectionPtr& c) {
        std::lock_guard<std::mutex> lock(m);
        conns.emplace_back(std::this_thread::get_id(), c);
    });
    std::vector<std::unique_ptr<TestSocket>> clients;
    for (int p = 0; p < 2; ++p) {
        const int port = listen();
        for (int i = 0; i < 3; ++i) clients.emplace_back(new TestSocket(port));
    }
    ASSERT_TRUE(waitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(m);
            return conns.size() == clients.size();
        },
        milliseconds(5000)));
    mgr().setAcceptCallback(nullptr);
    for (const auto& entry : conns) {
        std::promise<std::thread::id> runsOn;
        // Work posted to the connection's context reports which thread runs it; the future brings
        // the id back and bounds the wait to five seconds.
        boost::asio::post(entry.second->getIOService(),
                          [&runsOn] { runsOn.set_value(std::this_thread::get_id()); });
        std::future<std::thread::id> id = runsOn.get_future();
        ASSERT_EQ(id.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_EQ(id.get(), entry.first);
        entry.second->stop(false);
    }
}

// Stands in for the gate client, and holds each thread that accepts on a port in
// its first accept callback until released: a held thread takes no more, so the
// next connection goes to another thread of the port, if the port has one.
class HoldingThreads {
public:
    void accepted(const LocalAccepted& l, const ConnectionPtr& c) {
        std::unique_lock<std::mutex> lock(m);
        items.emplace_back(l, c, std::this_thread::get_id());
        if (!threads.insert(std::this_thread::get_id()).second) return;
        changed.wait_for(lock, std::chrono::seconds(30), [&] { return released; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(m);
        released = true;
        changed.notify_all();
    }
    std::size_t count() {
        std::lock_guard<std::mutex> lock(m);
        return items.size();
    }
    std::size_t threadCount() {
        std::lock_guard<std::mutex> lock(m);
        return threads.size();
    }
    // What was accepted, with the thread that accepted it.
    std::vector<std::tuple<LocalAccepted, ConnectionPtr, std::thread::id>> items;

private:
    std::mutex m;
    std::condition_variable changed;
    std::set<std::thread::id> threads;
    bool released = false;
};

// The number of threads that accept on port, found by holding each: up to
// `expected` connections are each taken by a thread of their own while the ones
// before are held, and one more stays queued while all are held. Fails the test
// where the port is seen on more or fewer threads. The connections are left in
// holder (all released).
void expectAcceptingThreads(int port, std::size_t expected, HoldingThreads& holder,
                            std::vector<std::unique_ptr<TestSocket>>& programs) {
    // A failed step lets the held threads go too.
    struct Releases {
        HoldingThreads& holder;
        ~Releases() { holder.release(); }
    } releases{holder};
    for (std::size_t i = 0; i < expected; ++i) {
        programs.emplace_back(new TestSocket(static_cast<unsigned short>(port)));
        ASSERT_TRUE(waitUntil([&] { return holder.count() == i + 1; }, milliseconds(5000)))
            << "connection " << i + 1 << " not accepted while " << i << " threads are held";
    }
    programs.emplace_back(new TestSocket(static_cast<unsigned short>(port)));
    EXPECT_TRUE(expectNothingFor(milliseconds(300), [&] { return holder.count() > expected; }))
        << "a thread beyond " << expected << " accepted";
    holder.release();
    ASSERT_TRUE(waitUntil([&] { return holder.count() == expected + 1; }, milliseconds(5000)));
    EXPECT_EQ(holder.threadCount(), expected);
}

TEST_F(RelayMgr, APortsTunnelsRunOnOneThreadLessThanTheCpus) {
    relay.setScript({relay_step::Send(relay_peer::answer('b', relaytest::flagFor(6))),
                     relay_step::Echo()});
    struct Case {
        std::size_t cpus;
        std::size_t threads;  // the pool has 3
    } const cases[] = {{1, 1}, {2, 1}, {3, 2}, {4, 3}, {64, 3}};
    unsigned flag = 600;
    const int port = listen();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.cpus) + " CPUs");
        // The count is taken when a port opens.
        mgr().setCpuCount(c.cpus);
        mgr().stopListen(port, "user");
        ASSERT_TRUE(mgr().startListen(port, "user", "127.0.0.1", 1, "10.0.0.1", 22));
        HoldingThreads holder;
        mgr().setAcceptCallback(
            [&](const LocalAccepted& l, const ConnectionPtr& conn) { holder.accepted(l, conn); });
        std::vector<std::unique_ptr<TestSocket>> programs;
        expectAcceptingThreads(port, c.threads, holder, programs);
        mgr().setAcceptCallback(nullptr);

        // Each connection becomes a tunnel that carries data on the thread that took it.
        for (std::size_t i = 0; i < holder.items.size(); ++i) {
            const ConnectionPtr& conn = std::get<1>(holder.items[i]);
            std::promise<std::thread::id> runsOn;
            boost::asio::post(conn->getIOService(),
                              [&runsOn] { runsOn.set_value(std::this_thread::get_id()); });
            std::future<std::thread::id> id = runsOn.get_future();
            ASSERT_EQ(id.wait_for(std::chrono::seconds(5)), std::future_status::ready);
            EXPECT_EQ(id.get(), std::get<2>(holder.items[i]));
            mgr().noticeStartRemote(relaytest::flagFor(flag++), "127.0.0.1", relay.port(), conn);
        }
        for (std::size_t i = 0; i < holder.items.size(); ++i) {
            TestSocket& program = *programs[i];
            ASSERT_TRUE(program.send("ping"));
            EXPECT_EQ(program.read(4, milliseconds(5000)), "ping");
        }
        holder.items.clear();
        programs.clear();
        EXPECT_TRUE(waitUntil([] { return mgr().pairCount() == 0; }, milliseconds(5000)));
    }
}

TEST(RelayMgrCpus, TheCpusTheProcessMayRunOnAreCounted) {
    cpu_set_t own;
    ASSERT_EQ(::sched_getaffinity(0, sizeof(own), &own), 0);
    std::vector<int> cpus;
    for (int i = 0; i < CPU_SETSIZE; ++i) {
        if (CPU_ISSET(i, &own)) cpus.push_back(i);
    }
    // Limited as taskset limits a process: to the first n of its CPUs.
    auto limitTo = [&](std::size_t n) {
        cpu_set_t some;
        CPU_ZERO(&some);
        for (std::size_t i = 0; i < n; ++i) CPU_SET(cpus[i], &some);
        return ::sched_setaffinity(0, sizeof(some), &some) == 0;
    };
    ASSERT_TRUE(limitTo(1));
    EXPECT_EQ(accept_spread::usableCpus(), 1u);
    ASSERT_EQ(::sched_setaffinity(0, sizeof(own), &own), 0);
    EXPECT_EQ(accept_spread::usableCpus(), cpus.size());

    // A manager made in a process that may run on n CPUs spreads its ports so, with
    // nothing set: in a fresh process, since the manager is made once.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    struct Case {
        std::size_t cpus;
        std::size_t threads;
    } const cases[] = {{2, 1}, {4, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.cpus) + " CPUs");
        if (cpus.size() < c.cpus) continue;  // not on this machine
        EXPECT_EXIT(
            {
                if (!limitTo(c.cpus)) std::_Exit(2);
                OPENSSL_init_ssl(0, nullptr);
                local_relay_mgr& mgr = Singleton<local_relay_mgr>::instance();
                HoldingThreads holder;
                mgr.setAcceptCallback([&](const LocalAccepted& l, const ConnectionPtr& conn) {
                    holder.accepted(l, conn);
                });
                int port = 0;
                for (int attempt = 0; attempt < 20 && port == 0; ++attempt) {
                    const int p = portForTheClient();
                    if (mgr.startListen(p, "user", "127.0.0.1", 1, "10.0.0.1", 22)) port = p;
                }
                if (port == 0) std::_Exit(3);
                std::vector<std::unique_ptr<TestSocket>> programs;
                expectAcceptingThreads(port, c.threads, holder, programs);
                if (testing::Test::HasFailure()) std::_Exit(4);
                mgr.setAcceptCallback(nullptr);
                for (auto& item : holder.items) std::get<1>(item)->stop(false);
                std::exit(0);
            },
            testing::ExitedWithCode(0), "");
    }
}

// A socket of the test's own listening on port (every IPv4 address, as the manager
// binds), or -1 when the port is still taken.
int bindAgain(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<unsigned short>(port));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 1) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Local programs connecting to a port again and again on a thread of their own,
// each closing at once, until the object goes.
class ConnectingPrograms {
public:
    explicit ConnectingPrograms(int port)
        : worker([this, port] {
              while (!done) {
                  TestSocket program(static_cast<unsigned short>(port));
                  if (program.connected()) ++connected;
              }
          }) {}
    ~ConnectingPrograms() {
        done = true;
        worker.join();
    }
    std::atomic<unsigned> connected{0};

private:
    std::atomic<bool> done{false};
    std::thread worker;
};

TEST_F(RelayMgr, PortOnSeveralThreadsClosesWholeWhileConnectionsArrive) {
    mgr().setCpuCount(4);
    std::atomic<unsigned> taken{0};
    mgr().setAcceptCallback([&](const LocalAccepted&, const ConnectionPtr& c) {
        ++taken;
        c->stop(false);  // refused, as by the gate
    });
    const std::size_t from = log.text().size();
    const int port = listen("10.0.0.1", 2301);
    const int rounds = 30;
    {
        ConnectingPrograms programs(port);
        for (int round = 0; round < rounds; ++round) {
            SCOPED_TRACE(round);
            const unsigned before = taken;
            ASSERT_TRUE(waitUntil([&] { return taken > before; }, milliseconds(5000)))
                << "the open port takes no connection";
            mgr().stopListen(port, "user");
            // No thread of the port listens any more: the port is free at once.
            const int again = bindAgain(port);
            EXPECT_GE(again, 0) << "the closed port is still bound: " << std::strerror(errno);
            if (again >= 0) ::close(again);
            ASSERT_TRUE(mgr().startListen(port, "user", "127.0.0.1", 1, "10.0.0.1", 2301));
        }
    }
    mgr().stopListen(port, "user");
    // Every loop of every opening has ended, each opening's end told once.
    EXPECT_TRUE(waitUntil(
        [&] {
            return client_test::countOf(log.text().substr(from),
                                        "handleAccept| listenport=2301| err=" +
                                            std::to_string(ECANCELED) + "|") ==
                   static_cast<std::size_t>(rounds + 1);
        },
        milliseconds(5000)))
        << log.text().substr(from).size();
    mgr().setAcceptCallback(nullptr);
    EXPECT_EQ(figures().portsOpen, 0u);
}

TEST_F(RelayMgr, DrainClosesAPortOnSeveralThreadsWholeWhileConnectionsArrive) {
    // In a process of its own: a drain is for good.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_EXIT(
        {
            mgr().setCpuCount(4);
            mgr().setAcceptCallback([](const LocalAccepted&, const ConnectionPtr& c) { c->stop(false); });
            const int drained = listen();
            std::unique_ptr<ConnectingPrograms> programs(new ConnectingPrograms(drained));
            if (!waitUntil([&] { return programs->connected > 10; }, milliseconds(5000))) std::_Exit(2);
            if (mgr().drain() != 1) std::_Exit(3);
            const int again = bindAgain(drained);
            if (again < 0) std::_Exit(4);
            programs.reset();
            ::close(again);
            mgr().setAcceptCallback(nullptr);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(RelayMgr, ProcessExitWithAnOpenPortAndARunningTunnelIsClean) {
    // Nothing built on the manager's contexts may outlive them when the process ends
    // with ports open and tunnels running (sanitizer builds see any use after free).
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    // The threadsafe style starts the test binary anew for the child, so the child has its own I/O
    // threads instead of a fork that lacks them. std::exit runs the static destructors but does
    // not unwind this stack, so the client in t stays connected throughout. Code 3 marks a tunnel
    // that never carried data, which keeps it apart from a fault during shutdown.
    EXPECT_EXIT(
        {
            relay.setScript({relay_step::Send(relay_peer::answer('b', relaytest::flagFor(3))),
                             relay_step::Echo()});
            Tunnel t = open(listen(), relaytest::flagFor(3));
            t.client->send("x");
            if (t.client->read(1, milliseconds(5000)) != "x") std::_Exit(3);
            // Only the manager holds the running tunnel now (the local program
            // stays connected), so a tunnel left alive at exit shows as a leak.
            t.conn.reset();
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

// The lines an operator reads about the listening ports, each row what the test does
// and what it logs (in order) and prints: the wording is what is tested here, and
// only here. Each row listens with a target port of its own, which the accept lines
// carry, so that no row matches another's lines.
TEST_F(RelayMgr, LogLines) {
    struct Expect {
        std::vector<std::string> lines;  // in this order
        std::vector<std::string> also;   // in any order against lines (another thread)
        std::string printed;             // what standard output starts with; empty: nothing
        std::string once;                // logged once only, by what the row did first
    };
    struct Row {
        const char* name;
        std::function<Expect()> act;
    };
    unsigned short heldPort = 0;
    const int holder = holdPortOnEveryAddress(heldPort);
    ASSERT_GE(holder, 0);
    const std::string held = std::to_string(heldPort);

    const Row rows[] = {
        {"a port is opened",
         [&] {
             const std::string port = std::to_string(listen("10.0.0.1", 2201));
             return Expect{{"[]:startListen| listenport=" + port + "| user=user| msg=ok|"}, {}, "", ""};
         }},
        {"a port that is already listening is given a new target",
         [&] {
             const int port = listen("10.0.0.1", 2202);
             const std::string from = std::to_string(port);
             EXPECT_TRUE(mgr().startListen(port, "other", "127.0.0.1", 1, "10.0.0.2", 2222));
             return Expect{{}, {}, "port(" + from + ") to (10.0.0.1:2202)is already listening.\n",
                           "startListen| listenport=" + from + "|"};  // by the first call
         }},
        {"a port another socket holds",
         [&] {
             EXPECT_FALSE(mgr().startListen(std::stoi(held), "user", "127.0.0.1", 1, "10.0.0.1",
                                            2203));
             return Expect{{"startListen| listenport=" + held + "| user=user| err=",
                            "Address already in use", "| msg=start local port exception|"},
                           {},
                           "start listen exception| listenport=" + held + "| err=",
                           ""};
         }},
        {"a port number out of range",
         [&] {
             EXPECT_FALSE(mgr().startListen(0, "user", "127.0.0.1", 1, "10.0.0.1", 2204));
             return Expect{{"startListen| listenport=0| user=user| err=listen port 0 out of "
                            "range| msg=start local port exception|"},
                           {},
                           "start listen exception| listenport=0| err=listen port 0 out of "
                           "range|\n",
                           ""};
         }},
        {"a local program connects",
         [&] {
             const int port = listen("10.0.0.1", 2205);
             TestSocket program(port);
             const ConnectionPtr conn = accepted.next().second;
             EXPECT_TRUE(conn != nullptr);
             if (!conn) return Expect{{"nothing accepted"}, {}, "", ""};
             conn->stop(false);
             return Expect{{"[" + conn->getKey() + "]:handleAccept| listenport=2205| msg=ok|"}, {}, "", ""};
         }},
        {"the port is closed",
         [&] {
             const std::string port = std::to_string(listen("10.0.0.1", 2206));
             mgr().stopListen(std::stoi(port), "user");
             // The accept that was waiting ends on the acceptor's own thread.
             return Expect{{"[]:stopListen| listenport=" + port + "| user=user| msg=ok|"},
                           {"]:handleAccept| listenport=2206| err=" +
                            std::to_string(ECANCELED) + "| msg=Operation canceled|"},
                           "",
                           ""};
         }},
        {"the relay is one of this client's own ports",
         [&] {
             const int port = listen("10.0.0.1", 2207);
             Tunnel t = open(port, relaytest::flagFor(27), "127.0.0.1", port);
             std::string rest;
             EXPECT_TRUE(t.client->readToEof(rest, milliseconds(5000)));
             if (!t.conn) return Expect{{"nothing accepted"}, {}, "", ""};
             return Expect{{"[" + t.conn->getKey() + "][",
                            "]:noticeStartRemote| relayip=127.0.0.1| relayport=" +
                                std::to_string(port) +
                                "| msg=relay endpoint is one of this client's ports|"},
                           {},
                           "",
                           ""};
         }},
        {"a tunnel ends",
         [&] {
             relay.setScript({relay_step::Send(relay_peer::answer('b', relaytest::flagFor(28))),
                              relay_step::Close()});
             Tunnel t = open(listen("10.0.0.1", 2208), relaytest::flagFor(28));
             std::string rest;
             EXPECT_TRUE(t.client->readToEof(rest, milliseconds(5000)));
             if (!t.conn) return Expect{{"nothing accepted"}, {}, "", ""};
             // The flag is masked.
             return Expect{{"[" + t.conn->getKey() + "]:noticeStopped| connflag=***|"}, {}, "", ""};
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::size_t from = log.text().size();
        testing::internal::CaptureStdout();
        const Expect expect = row.act();
        terminal_writer::instance().flush(std::chrono::seconds(2));
        const std::string printed = testing::internal::GetCapturedStdout();
        if (expect.printed.empty()) {
            EXPECT_EQ(printed, "");
        } else {
            EXPECT_EQ(printed.rfind(expect.printed, 0), 0u) << printed;
        }
        EXPECT_TRUE(waitUntil([&] { return client_test::linesInOrder(log.text(), from,
                                                                      expect.lines); },
                              milliseconds(5000)))
            << log.text().substr(from);
        for (const std::string& line : expect.also) {
            EXPECT_TRUE(waitUntil(
                [&] { return client_test::linesInOrder(log.text(), from, {line}); },
                milliseconds(5000)))
                << line << "\n" << log.text().substr(from);
        }
        if (!expect.once.empty()) {
            EXPECT_EQ(client_test::countOf(log.text().substr(from), expect.once), 1u)
                << log.text().substr(from);
        }
        EXPECT_TRUE(waitUntil([] { return mgr().pairCount() == 0; }, milliseconds(5000)));
    }
    ::close(holder);
    // The connection flag never reaches the log.
    EXPECT_EQ(log.text().find(relaytest::flagFor(28)), std::string::npos);
}

}  // namespace
