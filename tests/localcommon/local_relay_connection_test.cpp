#include "tunnel/local_relay_connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include "stats/client_stats.h"
#include "closed_port.h"
#include "log_text.h"
#include "sockopt.h"
#include "localcommon/relay_test_support.h"

// One tunnel from a local program through the client to the relay peer: the relay
// record and answer, the pump in both directions, and every way a tunnel ends.

namespace {

using devkit::relay_peer;
using devkit::relay_step;
using relaytest::AcceptQueue;
using std::chrono::milliseconds;
using Snapshot = client_stats::Snapshot;
using HF = client_stats::HandshakeFailure;
using WR = client_stats::WatchdogReason;

Snapshot figures() { return Singleton<client_stats>::instance().snapshot(); }

// One figure of client_stats, picked from a snapshot.
typedef std::uint64_t (*Figure)(const Snapshot&);
std::uint64_t connectFailures(const Snapshot& s) {
    return s.handshakeFailures[static_cast<std::size_t>(HF::connect)];
}
std::uint64_t tlsFailures(const Snapshot& s) {
    return s.handshakeFailures[static_cast<std::size_t>(HF::tls)];
}
std::uint64_t exchangeFailures(const Snapshot& s) {
    return s.handshakeFailures[static_cast<std::size_t>(HF::exchange)];
}
std::uint64_t relayStepCloses(const Snapshot& s) {
    return s.watchdogCloses[static_cast<std::size_t>(WR::relay_step)];
}
std::uint64_t localWaitCloses(const Snapshot& s) {
    return s.watchdogCloses[static_cast<std::size_t>(WR::local_wait)];
}
// Every way a tunnel can fail before its data phase.
std::uint64_t setupFailures(const Snapshot& s) {
    std::uint64_t n = 0;
    for (std::uint64_t v : s.handshakeFailures) n += v;
    for (std::uint64_t v : s.watchdogCloses) n += v;
    return n;
}

// One way a tunnel ends: what the relay peer does, or where the client is sent in its
// place, with the reason a failure before the data phase is counted under and the
// lines an operator reads about it, in order.
struct TunnelEnd {
    const char* name;
    devkit::relay_script script;
    std::string relayip;  // empty: the relay peer
    int relayport;
    relay_timings timings;
    Figure counted;    // nullptr: the data phase ran
    bool programEnds;  // the local program half-closes once the data phase runs
    std::vector<std::string> lines;
};

// Every way a tunnel fails before its data phase.
std::vector<TunnelEnd> setupFailureCases(relay_timings fast, unsigned short refusingPort) {
    relay_timings relayTooSlow = fast;
    relayTooSlow.relay_step_limit = milliseconds(300);
    relay_timings localWaitTooLong = fast;
    localWaitTooLong.local_wait_limit = milliseconds(300);
    return {
        {"relay closes before the whole answer",
         {relay_step::Send(std::string(40, 'x')), relay_step::Close()},
         "",
         0,
         fast,
         exchangeFailures,
         false,
         {"handle_remote_connect| isLocal=0| isssl=0| peerip=127.0.0.1| peerport=",
          "| key=***| msg=remote connect success|",
          "handle_remote_read| isLocal=0| ec=2| error=End of file| msg=handle_remote_read error|",
          "noticeStopped| connflag=***|", "~local_relay_pair|"}},
        {"relay refuses the connection",
         {},
         "127.0.0.1",
         refusingPort,
         fast,
         connectFailures,
         false,
         {"handle_remote_connect| isLocal=0| ec=111| errer=Connection refused| connflag=***| "
          "msg=connect failed|"}},
        {"relay address is a host name",
         {},
         "relay.invalid",
         9,
         fast,
         connectFailures,
         false,
         {"handle_remote_connect| isLocal=0| peerip=relay.invalid| peerport=9| step=resolve|",
          "| connflag=***| msg=connect failed|"}},
        {"relay port is no port",
         {},
         "127.0.0.1",
         65536 + 9,
         fast,
         connectFailures,
         false,
         {"handle_remote_connect| isLocal=0| ec=22|"}},
        {"relay never answers",
         {},
         "",
         0,
         relayTooSlow,
         relayStepCloses,
         false,
         {"handleTimeout| isLocal=0| procstate=2| peerip=127.0.0.1| peerport=",
          "| msg=close the connection|"}},
        {"relay side never gets going",
         {},
         "",
         0,
         localWaitTooLong,
         localWaitCloses,
         false,
         {"handleTimeout| isLocal=1| procstate=3| peerip=127.0.0.1| peerport=22| "
          "msg=close the connection|"}},
    };
}

class RelayTunnel : public relaytest::TunnelFixture {};

// The data phase, run once on the splice path and once through buffers only.
class RelayDataPhase : public relaytest::TunnelFixture, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        TunnelFixture::SetUp();
        mgr().setSplice(GetParam());
    }
    void TearDown() override {
        TunnelFixture::TearDown();
        mgr().setSplice(true);
    }
};

INSTANTIATE_TEST_SUITE_P(Paths, RelayDataPhase, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Splice" : "Buffered";
                         });

TEST_F(RelayTunnel, RecordIsRoleLetterAndFlagCutOrZeroPadded) {
    struct Case {
        std::string flag;
        std::string record;
    };
    const std::string full = relaytest::flagFor(1);
    const std::string longer = relaytest::flagFor(2) + "0123456789";
    const Case cases[] = {
        {full, "b" + full},
        {"short", "b" + std::string("short") + std::string(72, '\0')},
        {longer, "b" + longer.substr(0, 77)},
    };
    ASSERT_EQ(full.size(), 77u);
    relay.setScript({relay_step::Send(relay_peer::answer('b', full)), relay_step::Echo()});
    const int port = listen();
    for (const Case& c : cases) {
        Tunnel t = open(port, c.flag);
        ASSERT_TRUE(t.client->send("ping"));
        EXPECT_EQ(t.client->read(4, milliseconds(5000)), "ping");
        EXPECT_EQ(relay.info(t.relayIndex).record, c.record);
        t.client->close();
        EXPECT_TRUE(relay.waitDone(t.relayIndex, milliseconds(5000)));
    }
}

TEST_P(RelayDataPhase, AnswerInAnyPiecesStartsTheDataPhaseAfterItsLastByte) {
    const std::string answer = relay_peer::answer('b', relaytest::flagFor(3));
    const std::string payload = "tunnel bytes behind it";  // 22 bytes
    ASSERT_EQ(payload.size(), 22u);
    struct Case {
        const char* name;
        milliseconds pause;
        std::vector<std::string> pieces;
    };
    const Case cases[] = {
        {"1, 30 and 47 bytes, then data", milliseconds(30),
         {answer.substr(0, 1), answer.substr(1, 30), answer.substr(31, 47), payload}},
        {"100 bytes at once", milliseconds(0), {answer + payload}},
    };
    const int port = listen();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        devkit::relay_script script;
        for (const std::string& piece : c.pieces) {
            script.push_back(relay_step::Send(piece));
            script.push_back(relay_step::Pause(c.pause));
        }
        script.push_back(relay_step::Sink());
        relay.setScript(script);

        Tunnel t = open(port, relaytest::flagFor(4));
        EXPECT_EQ(t.client->read(payload.size(), milliseconds(5000)), payload);
        ASSERT_TRUE(t.client->send("back"));
        EXPECT_TRUE(relay.waitReceived(t.relayIndex, 4, milliseconds(5000)));
        EXPECT_EQ(relay.info(t.relayIndex).received, "back");
        t.client->close();
        EXPECT_TRUE(relay.waitDone(t.relayIndex, milliseconds(5000)));
    }
}

TEST_P(RelayDataPhase, OneMiBEachWayArrivesUnchangedAndInOrder) {
    const std::size_t size = 1 << 20;
    const std::string data = relay_peer::pattern(0, size);
    relay.setScript({relay_step::Send(relay_peer::answer('b', relaytest::flagFor(5))),
                     relay_step::Echo()});
    Tunnel t = open(listen(), relaytest::flagFor(5));

    // Writing and reading at once: neither direction may wait for the other.
    const relay_move_cache::figures before = relay_move_cache::counts();
    client_stats& stats = Singleton<client_stats>::instance();
    const client_stats::Snapshot bytesBefore = stats.snapshot();
    bool sent = false;
    std::thread writer([&] { sent = t.client->send(data); });
    const std::string back = t.client->read(size, milliseconds(20000));
    writer.join();
    EXPECT_TRUE(sent);
    EXPECT_TRUE(back == data) << "echoed " << back.size() << " bytes, not the same";
    EXPECT_TRUE(relay.info(t.relayIndex).received == data);
    // Counted once each way, whichever way they moved.
    const client_stats::Snapshot bytesAfter = stats.snapshot();
    EXPECT_EQ(bytesAfter.bytesToRelay - bytesBefore.bytesToRelay, size);
    EXPECT_EQ(bytesAfter.bytesFromRelay - bytesBefore.bytesFromRelay, size);
    t.client->close();

    // The bytes went the way the setting asks for: 2 MiB is at least 8 moves through
    // pipes, or 128 through buffers. A splicing direction copies only its first moves,
    // until one fills a buffer.
    const relay_move_cache::figures after = relay_move_cache::counts();
    if (GetParam()) {
        EXPECT_GE(after.pipeTakes - before.pipeTakes,
                  2 * size / relay_move_cache::kSpliceMoveSize);
        EXPECT_GE(after.bufferTakes - before.bufferTakes, 2u);
        EXPECT_LT(after.bufferTakes - before.bufferTakes, 16u);
    } else {
        EXPECT_EQ(after.pipeTakes, before.pipeTakes);
        EXPECT_GE(after.bufferTakes - before.bufferTakes, 2 * size / relay_move_cache::kMoveSize);
    }
}

TEST_P(RelayDataPhase, WhatTheProgramSentBeforeItsTunnelStartedArrivesWhole) {
    // The local side starts by reading what is already queued, without waiting for
    // the socket to turn readable; a program that has sent nothing yet is waited for.
    struct Case {
        const char* name;
        std::size_t before;  // bytes sent before the tunnel is granted
        bool endsBefore;     // and the end of the program's stream
        std::size_t after;   // bytes sent once the relay's first bytes have arrived
    };
    const Case cases[] = {
        {"a request", 100, false, 0},
        {"a request and its end", 100, true, 0},
        {"more than a buffer", 3 * relay_move_cache::kMoveSize + 5, false, 0},
        {"nothing yet, then a request", 0, false, 100},
    };
    relay.setScript({relay_step::Send(relay_peer::answer('b', relaytest::flagFor(14)) + "go"),
                     relay_step::Sink()});
    const int port = listen();
    unsigned flag = 1400;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string data = relay_peer::pattern(0, c.before + c.after);
        TestSocket program(static_cast<unsigned short>(port));
        ASSERT_TRUE(program.send(data.substr(0, c.before)));
        // Queued at the client before its tunnel starts (the end counts as a byte there).
        ASSERT_TRUE(waitUntil([&] { return program.peerUnread() == static_cast<long>(c.before); }));
        if (c.endsBefore) program.shutdownSend();
        const AcceptQueue::Item item = accepted.next();
        ASSERT_TRUE(item.second != nullptr);
        const std::size_t index = relay.connectionCount();
        mgr().noticeStartRemote(relaytest::flagFor(flag++), "127.0.0.1", relay.port(), item.second);
        EXPECT_EQ(program.read(2, milliseconds(5000)), "go");
        ASSERT_TRUE(program.send(data.substr(c.before)));
        EXPECT_TRUE(relay.waitReceived(index, data.size(), milliseconds(5000)));
        EXPECT_TRUE(relay.info(index).received == data)
            << relay.info(index).received.size() << " of " << data.size() << " bytes, not the same";
        if (c.endsBefore) {
            EXPECT_TRUE(relay.waitDone(index, milliseconds(5000))) << "the program's end was lost";
        }
        program.close();
        EXPECT_TRUE(relay.waitDone(index, milliseconds(5000)));
    }
}

TEST_P(RelayDataPhase, IdleTunnelsHoldNoBufferAndNoPipe) {
    relay.setScript({relay_step::Send(relay_peer::answer('b', relaytest::flagFor(13))),
                     relay_step::Echo()});
    const int port = listen();
    std::vector<Tunnel> tunnels;
    for (unsigned i = 0; i < 40; ++i) {
        tunnels.push_back(open(port, relaytest::flagFor(1300 + i)));
        const std::string bytes(20000, static_cast<char>('a' + i % 26));
        ASSERT_TRUE(tunnels.back().client->send(bytes));
        ASSERT_EQ(tunnels.back().client->read(bytes.size(), milliseconds(5000)), bytes);
    }
    // 40 tunnels in the data phase, 80 directions, all idle: what exists is what the
    // I/O threads keep for their next moves, a few each.
    const relay_move_cache::figures idle = relay_move_cache::counts();
    const std::size_t keptAtMost = 3 * relay_move_cache::kKeep;
    EXPECT_LE(idle.buffers, keptAtMost);
    EXPECT_LE(idle.pipes, keptAtMost);
    for (Tunnel& t : tunnels) t.client->close();
}

TEST_F(RelayTunnel, RelayConnectionFindsAVanishedRelayThroughKeepalive) {
    relay.setScript({relay_step::Send(relay_peer::answer('b', relaytest::flagFor(12))),
                     relay_step::Echo()});
    Tunnel t = open(listen(), relaytest::flagFor(12));
    ASSERT_TRUE(t.client->send("up"));
    ASSERT_EQ(t.client->read(2, milliseconds(5000)), "up");
    const int fd = relaytest::socketConnectedTo(relay.port());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(sockopt::keepalive(fd), sockopt::expected(tcp_keepalive()));
    t.client->close();
}

TEST_F(RelayTunnel, SetupFailuresEndTheTunnelOnceCountedUnderTheirReason) {
    const ClosedPort refusing;  // refuses every connect while the test runs
    const std::vector<TunnelEnd> cases = setupFailureCases(fastTimings(), refusing.port());
    const Snapshot first = figures();
    for (const TunnelEnd& c : cases) {
        SCOPED_TRACE(c.name);
        relay.setScript(c.script);
        mgr().setTimings(c.timings);
        const int port = listen();
        const Snapshot before = figures();
        Tunnel t = c.relayip.empty() ? open(port, relaytest::flagFor(6))
                                     : open(port, relaytest::flagFor(6), c.relayip, c.relayport);
        std::string got;
        EXPECT_TRUE(t.client->readToEof(got, milliseconds(5000))) << "local program not closed";
        EXPECT_TRUE(got.empty());
        EXPECT_TRUE(waitUntil([&] { return figures().tunnelsEnded > before.tunnelsEnded; },
                              milliseconds(5000)))
            << "the tunnel's end not reported";
        EXPECT_TRUE(waitUntil([] { return mgr().pairCount() == 0; }, milliseconds(5000)));
        // Counted once, under this reason and no other, before the report.
        const Snapshot after = figures();
        EXPECT_EQ(c.counted(after) - c.counted(before), 1u);
        EXPECT_EQ(setupFailures(after) - setupFailures(before), 1u);
        EXPECT_EQ(after.setupCount, before.setupCount) << "no data phase";
    }
    // One report per tunnel, however it failed.
    EXPECT_EQ(figures().tunnelsEnded - first.tunnelsEnded, cases.size());
    // The connection flag never reaches the log.
    EXPECT_EQ(log.text().find(relaytest::flagFor(6)), std::string::npos);
}

// The lines an operator reads when a tunnel fails or ends, each one after the one
// before it: the wording is what is tested here, and only here.
TEST_F(RelayTunnel, LogLines) {
    const ClosedPort refusing;  // refuses every connect while the test runs
    std::vector<TunnelEnd> cases = setupFailureCases(fastTimings(), refusing.port());
    relay_timings longGrace = fastTimings();
    longGrace.close_grace = milliseconds(1000);
    const std::string answer = relay_peer::answer('b', relaytest::flagFor(17));
    cases.insert(cases.end(), {
        // The relay side reports, the pair goes, and only then the local side follows.
        {"relay ends the data phase",
         {relay_step::Send(answer), relay_step::Pause(milliseconds(200)),
          relay_step::Source(1000), relay_step::Close()},
         "", 0, fastTimings(), nullptr, false,
         {"handle_local_connect| isLocal=1| peerip=127.0.0.1| peerport=22| key=***| "
          "msg=connect success|",
          "on_startProxy| isssl=0| isLocal=0| key=***|",
          "handle_proxy_read| isLocal=0| ec=2| error=End of file| msg=handle_proxy_read error|",
          "noticeStopped| connflag=***|", "~local_relay_pair|",
          "on_partnerStop| isLocal=1| procstate=4| key=***|"}},
        {"local program ends the data phase", {relay_step::Send(answer), relay_step::Sink()}, "",
         0, longGrace, nullptr, true,
         {"handle_proxy_read| isLocal=1| ec=2| error=End of file| msg=handle_proxy_read error|",
          "on_partnerStop| isLocal=0| procstate=4| key=***|"}},
    });
    for (const TunnelEnd& c : cases) {
        SCOPED_TRACE(c.name);
        relay.setScript(c.script);
        mgr().setTimings(c.timings);
        const int port = listen();
        const std::size_t from = log.text().size();
        const Snapshot before = figures();
        Tunnel t = c.relayip.empty() ? open(port, relaytest::flagFor(17))
                                     : open(port, relaytest::flagFor(17), c.relayip, c.relayport);
        if (c.programEnds) {
            ASSERT_TRUE(waitUntil([&] { return figures().setupCount > before.setupCount; },
                                  milliseconds(5000)));
            t.client->shutdownSend();
        }
        std::string got;
        EXPECT_TRUE(t.client->readToEof(got, milliseconds(5000))) << "local program not closed";
        EXPECT_TRUE(waitUntil([&] { return client_test::linesInOrder(log.text(), from, c.lines); },
                              milliseconds(5000)))
            << log.text().substr(from);
        t.client->close();
        EXPECT_TRUE(waitUntil([] { return mgr().pairCount() == 0; }, milliseconds(5000)));
    }
}

TEST_P(RelayDataPhase, LocalHalfCloseKeepsRelayDataFlowingForTheGracePeriod) {
    relay_timings t = fastTimings();
    t.close_grace = milliseconds(1000);
    mgr().setTimings(t);
    const Snapshot before = figures();
    relay.setScript({relay_step::Send(relay_peer::answer('b', relaytest::flagFor(7))),
                     relay_step::Pause(milliseconds(200)), relay_step::Send("late"),
                     relay_step::Sink()});
    Tunnel tun = open(listen(), relaytest::flagFor(7));
    ASSERT_TRUE(tun.client->send("hello"));
    tun.client->shutdownSend();

    std::string got;
    EXPECT_TRUE(tun.client->readToEof(got, milliseconds(5000)));
    EXPECT_EQ(got, "late");
    EXPECT_TRUE(relay.waitDone(tun.relayIndex, milliseconds(5000)));
    EXPECT_EQ(relay.info(tun.relayIndex).received, "hello");
    EXPECT_TRUE(waitUntil([&] { return figures().tunnelsEnded == before.tunnelsEnded + 1; },
                          milliseconds(5000)));
    EXPECT_EQ(figures().relayEnds, before.relayEnds) << "a local end is no relay failure";
}

TEST_P(RelayDataPhase, RelayCloseDeliversEverythingReadBeforeClosingTheLocalProgram) {
    const std::size_t size = 2 << 20;
    relay.setScript({relay_step::Send(relay_peer::answer('b', relaytest::flagFor(8))),
                     relay_step::Source(size), relay_step::Close()});
    Tunnel t = open(listen(), relaytest::flagFor(8));
    // A slow start fills every buffer on the way, so the relay's close finds data
    // still in flight: the local program reads only once its own socket holds a pile.
    EXPECT_TRUE(waitUntil([&] { return relaytest::unreadBytes(t.client->native()) >= 64 * 1024; },
                          milliseconds(5000)));
    std::string got;
    EXPECT_TRUE(t.client->readToEof(got, milliseconds(20000)));
    EXPECT_EQ(got.size(), size);
    EXPECT_TRUE(got == relay_peer::pattern(0, size));
    EXPECT_EQ(t.client->closeError(), 0) << "a clean end, not a reset";
}

// The relay answers and ends while the local program still sends (an HTTP server
// refusing an upload): the program, which reads only once its 4 MiB are out, gets the
// whole answer and a clean end. A relay that is reset mid-answer reaches the program
// as a reset, never as a clean end after a cut answer.
TEST_P(RelayDataPhase, RelayEndReachesTheLocalProgramAsItHappened) {
    struct Case {
        const char* name;
        std::size_t answer;
        bool upload;  // the program sends 4 MiB before it reads
        relay_step end;
        bool reset;  // the program sees a reset (else: the whole answer, a clean end)
    };
    const Case cases[] = {
        {"1 byte, then a clean end", 1, true, relay_step::End(), false},
        {"16 KiB + 1, then a clean end", 16385, true, relay_step::End(), false},
        {"300 KB, then a clean end", 300000, true, relay_step::End(), false},
        {"300 KB, then a reset", 300000, false, relay_step::Reset(), true},
    };
    client_stats& stats = Singleton<client_stats>::instance();
    const std::string upload(4 << 20, 'u');
    const int port = listen();
    unsigned n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const client_stats::Snapshot before = stats.snapshot();
        relay.setScript({relay_step::Send(relay_peer::answer('b', relaytest::flagFor(15))),
                         relay_step::Source(c.answer), c.end});
        Tunnel t = open(port, relaytest::flagFor(1500 + n++));
        if (c.upload) {
            EXPECT_TRUE(t.client->send(upload)) << "upload cut short";
        }
        std::string got;
        EXPECT_TRUE(t.client->readToEof(got, milliseconds(20000)));
        const std::size_t reset =
            stats.snapshot().relayEnds[static_cast<std::size_t>(client_stats::RelayEnd::reset)] -
            before.relayEnds[static_cast<std::size_t>(client_stats::RelayEnd::reset)];
        if (c.reset) {
            EXPECT_EQ(t.client->closeError(), ECONNRESET);
            EXPECT_LE(got.size(), c.answer);
            EXPECT_TRUE(got == relay_peer::pattern(0, got.size()));
            EXPECT_EQ(reset, 1u);
        } else {
            EXPECT_EQ(t.client->closeError(), 0) << std::strerror(t.client->closeError());
            EXPECT_EQ(got.size(), c.answer);
            EXPECT_TRUE(got == relay_peer::pattern(0, c.answer));
            EXPECT_EQ(reset, 0u);
            // The tunnel has ended for the manager while its local socket lingers.
            EXPECT_TRUE(waitUntil([] { return mgr().pairCount() == 0; }, milliseconds(5000)));
            EXPECT_EQ(mgr().lingeringCount(), 1u);
        }
        t.client->close();
        EXPECT_TRUE(waitUntil([] { return mgr().lingeringCount() == 0; }, milliseconds(5000)));
        EXPECT_TRUE(relay.waitDone(t.relayIndex, milliseconds(5000)));
    }
}

// A relay reset mid-answer reaches a program that reads slowly as a reset, but only
// once it has read every byte the client read from the relay: the local socket's send
// queue drains before the reset goes out.
TEST_P(RelayDataPhase, RelayResetReachesASlowReaderAfterEveryByteRead) {
    relay.setScript({relay_step::Send(relay_peer::answer('b', relaytest::flagFor(18))),
                     relay_step::Source(4 << 20), relay_step::Reset()});
    const std::size_t reset = static_cast<std::size_t>(client_stats::RelayEnd::reset);
    const Snapshot before = figures();
    Tunnel t = open(listen(), relaytest::flagFor(18));
    std::string got;
    EXPECT_TRUE(relaytest::readSlowlyUntilEnded(
        *t.client, [&] { return figures().relayEnds[reset] > before.relayEnds[reset]; }, got));
    EXPECT_EQ(t.client->closeError(), ECONNRESET);
    EXPECT_EQ(got.size(), figures().bytesFromRelay - before.bytesFromRelay)
        << "bytes read from the relay were thrown away by the reset";
    EXPECT_TRUE(got == relay_peer::pattern(0, got.size()));
    t.client->close();
    EXPECT_TRUE(waitUntil([] { return mgr().lingeringCount() == 0; }, milliseconds(5000)));
}

// A local socket lingers only so long, and holds no buffer and no pipe meanwhile.
TEST_F(RelayTunnel, LingeringCloseEndsAtItsLimitsAndHoldsNothing) {
    struct Case {
        const char* name;
        bool sends;  // the program sends without end after the relay's end
        milliseconds idle;
        milliseconds total;
    };
    const Case cases[] = {
        {"a program that neither sends nor closes: idle limit", false, milliseconds(200),
         milliseconds(60000)},
        {"a program that sends without end: overall limit", true, milliseconds(60000),
         milliseconds(500)},
    };
    unsigned n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        relay_timings timings = fastTimings();
        timings.linger_idle = c.idle;
        timings.linger_total = c.total;
        mgr().setTimings(timings);
        relay.setScript({relay_step::Send(relay_peer::answer('b', relaytest::flagFor(16))),
                         relay_step::Send("bye"), relay_step::End()});
        Tunnel t = open(listen(), relaytest::flagFor(1600 + n++));
        std::string got;
        ASSERT_TRUE(t.client->readToEof(got, milliseconds(5000)));
        EXPECT_EQ(got, "bye");
        EXPECT_EQ(t.client->closeError(), 0);
        ASSERT_EQ(mgr().lingeringCount(), 1u);

        const relay_move_cache::figures before = relay_move_cache::counts();
        std::atomic<bool> sending{c.sends};
        std::thread sender([&] {
            const std::string chunk(65536, 's');
            while (sending && t.client->send(chunk)) {
            }
        });
        EXPECT_TRUE(waitUntil([] { return mgr().lingeringCount() == 0; }, milliseconds(10000)));
        sending = false;
        sender.join();
        const relay_move_cache::figures after = relay_move_cache::counts();
        EXPECT_EQ(after.bufferTakes, before.bufferTakes);
        EXPECT_EQ(after.pipeTakes, before.pipeTakes);
        t.client->close();
    }
}

TEST_P(RelayDataPhase, LocalProgramResetMidTransferEndsOnlyItsTunnel) {
    // Writing into a reset socket raises SIGPIPE on the splice path, which this test
    // process does not ignore: only the tunnel may end.
    relay.setScript({relay_step::Send(relay_peer::answer('b', relaytest::flagFor(14))),
                     relay_step::Source(64 << 20)});
    const Snapshot before = figures();
    for (int round = 0; round < 3; ++round) {
        Tunnel t = open(listen(), relaytest::flagFor(1400 + round));
        ASSERT_EQ(t.client->read(100000, milliseconds(5000)).size(), 100000u);
        t.client->abort();
        EXPECT_TRUE(relay.waitDone(t.relayIndex, milliseconds(5000)));
    }
    EXPECT_TRUE(waitUntil([] { return mgr().pairCount() == 0; }, milliseconds(5000)));
    EXPECT_TRUE(waitUntil([&] { return figures().tunnelsEnded == before.tunnelsEnded + 3; },
                          milliseconds(5000)));
    EXPECT_EQ(figures().relayEnds, before.relayEnds) << "the relay did nothing wrong";
}

TEST_P(RelayDataPhase, BothSidesFailingAtOnceReportTheTunnelOnce) {
    // Without grace both sides stop on their own read error in the same instant: the
    // local program is gone before the data phase starts, the relay closes right
    // after its answer.
    relay_timings t = fastTimings();
    t.close_grace = milliseconds(0);
    mgr().setTimings(t);
    relay.setScript({relay_step::Send(relay_peer::answer('b', relaytest::flagFor(9))),
                     relay_step::Close()});
    const int port = listen();
    const Snapshot before = figures();
    const unsigned tunnels = 10;
    for (unsigned i = 0; i < tunnels; ++i) {
        TestSocket client(port);
        AcceptQueue::Item item = accepted.next();
        ASSERT_TRUE(item.second != nullptr);
        client.close();
        mgr().noticeStartRemote(relaytest::flagFor(100 + i), "127.0.0.1",
                                relay.port(), item.second);
    }
    EXPECT_TRUE(waitUntil([] { return mgr().pairCount() == 0; }, milliseconds(5000)));
    EXPECT_TRUE(relay.waitDone(tunnels - 1, milliseconds(5000)));
    quietWindow(milliseconds(200));  // room for a second, wrong report
    EXPECT_EQ(figures().tunnelsEnded - before.tunnelsEnded, tunnels);
    // A pair owns both its connections: all of them gone is every pair destroyed.
    EXPECT_TRUE(waitUntil([&] { return accepted.allGone(); }, milliseconds(5000)));
}

TEST_F(RelayTunnel, RefusedTunnelClosesTheLocalProgramAndStopTwiceIsHarmless) {
    const int port = listen();
    const Snapshot before = figures();
    TestSocket client(port);
    AcceptQueue::Item item = accepted.next();
    ASSERT_TRUE(item.second != nullptr);
    item.second->stop(false);
    item.second->stop(false);
    std::string got;
    EXPECT_TRUE(client.readToEof(got, milliseconds(5000)));
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(mgr().pairCount(), 0u);
    EXPECT_EQ(figures().tunnelsEnded, before.tunnelsEnded) << "no tunnel, no report";
}

TEST_P(RelayDataPhase, PairReplacedUnderItsFlagDiesAtOnceAndItsTunnelRunsOn) {
    const std::string flag = relaytest::flagFor(10);
    relay.setScript({relay_step::Send(relay_peer::answer('b', flag)), relay_step::Echo()});
    const int port = listen();
    const Snapshot before = figures();
    Tunnel first = open(port, flag);
    ASSERT_TRUE(first.client->send("a"));
    ASSERT_EQ(first.client->read(1, milliseconds(5000)), "a");
    Tunnel second = open(port, flag);
    EXPECT_EQ(mgr().pairCount(), 1u);

    ASSERT_TRUE(first.client->send("first"));
    EXPECT_EQ(first.client->read(5, milliseconds(5000)), "first");
    first.client->close();
    EXPECT_TRUE(relay.waitDone(first.relayIndex, milliseconds(5000)));
    // The old tunnel's end has run: only the test still holds its connection.
    EXPECT_TRUE(waitUntil([&] { return first.conn.use_count() == 1; }, milliseconds(5000)));
    // Had the replaced pair lived on, its tunnel's end would have been reported.
    EXPECT_EQ(figures().tunnelsEnded, before.tunnelsEnded);
    EXPECT_EQ(mgr().pairCount(), 1u);

    ASSERT_TRUE(second.client->send("second"));
    EXPECT_EQ(second.client->read(6, milliseconds(5000)), "second");
    second.client->close();
    EXPECT_TRUE(waitUntil([] { return mgr().pairCount() == 0; }, milliseconds(5000)));
    EXPECT_EQ(figures().tunnelsEnded, before.tunnelsEnded + 1);
}

TEST_F(RelayTunnel, TlsRelaySideAgainstAPlainRelayEndsCleanlyWithNothingLeft) {
    // TLS is off unless relay_tls is set.
    EXPECT_EQ(mgr().tunnelSettings()->tls, nullptr);

    // The relay peer speaks plain TCP and closes after 78 bytes: the handshake fails
    // and the connection leaves no work behind on its context.
    boost::asio::io_context io;
    std::string error;
    const auto tls = tls_client_context::make(tls_settings(), error);
    relay.setScript({relay_step::Close()});
    const Snapshot before = figures();
    auto conn = std::make_shared<local_relay_connection>(false, io, mgr().tunnels(), tls, nullptr,
                                                         "", relaytest::flagFor(11), "127.0.0.1",
                                                         relay.port(), fastTimings());
    conn->startRemote();
    io.run_for(std::chrono::seconds(5));
    EXPECT_TRUE(io.stopped()) << "work left after the failed handshake";
    // Connected, then failed in the TLS handshake, counted once as such.
    const Snapshot after = figures();
    EXPECT_EQ(tlsFailures(after) - tlsFailures(before), 1u);
    EXPECT_EQ(setupFailures(after) - setupFailures(before), 1u);
    // What reached the relay was a TLS handshake record, not the flag.
    EXPECT_EQ(relay.info(0).record.substr(0, 1), "\x16");
}

}  // namespace
