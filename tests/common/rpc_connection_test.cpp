#include "rpc/rpc_connection.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "pool/boost_mempool.h"
#include "call_recorder.h"
#include "closed_port.h"
#include "rpc_test_support.h"
#include "sockopt.h"
#include "wait_until.h"
#include "gate_peer.h"
#include "gatemessage.pb.h"
#include "net/io_service_pool.h"
#include "log_capture.h"
#include "log_text.h"
#include "sync_list.h"

using namespace std::chrono_literals;

namespace {

const int kCall = 185398537;  // responses under this id parse as LoginResponse
using rpc_test_support::fastTimings;
using rpc_test_support::kWait;
using rpc_test_support::loginRequest;

// Records every frame it is handed; responses complete calls through the call table.
class RecordingConnection : public RPCConnection {
public:
    struct Frame {
        int cmd;
        bool isResponse;
        unsigned seq;
        std::string body;
        unsigned char result;
        int blocks8192InUse;  // pool blocks of the 8192-byte class at dispatch time
    };

    RecordingConnection(IOService& io, RPCBase& events, const RPCTimings& timings)
        : RPCConnection(io, 4096, events, timings) {}

    unsigned char processCmd(int cmd, bool isResponse, unsigned seq, const char* data, int len,
                             unsigned char result) override {
        Frame f{cmd, isResponse, seq, std::string(data, static_cast<std::size_t>(len)), result, 0};
        int fromSystem = 0;
        MemPool::instance().CheckPool(8192, f.blocks8192InUse, fromSystem);
        frames.push(f);
        if (isResponse) callBack<GateMessage::LoginResponse>(seq, result, data, len);
        return 0;
    }

    SyncList<Frame> frames;
};

// One RecordingConnection on its own I/O thread, and a gate peer to talk to.
class Link {
public:
    explicit Link(const RPCTimings& timings = fastTimings()) : pool(1) {
        pool.open();
        io = &pool.getIOService();
        conn = std::make_shared<RecordingConnection>(*io, events, timings);
        conn->connectCallback = [this](bool, bool ok, const RPCConnectionPtr&) { connects.push(ok); };
        conn->disconnectCallback = [this](const RPCConnectionPtr&) { disconnects.push(1); };
    }

    ~Link() {
        conn->stop(REASON_CLOSED, false);
        onLinkThread([] {});
        pool.stop();
        conn.reset();
    }

    void connect(const std::string& ip, int port) {
        RPCConnectionPtr c = conn;
        boost::asio::post(*io, [c, ip, port] { c->startConn(ip, port); });
    }

    // Connects to the peer and waits until both ends see the link.
    void connectToPeer() {
        connect(peer.address(), peer.port());
        ASSERT_TRUE(connects.waitForCount(1, kWait));
        ASSERT_TRUE(connects.snapshot()[0]);
        ASSERT_TRUE(peer.accepted.waitForCount(1, kWait));
    }

    template <class F>
    void onLinkThread(F f) {
        std::promise<void> done;
        boost::asio::post(*io, [&] {
            f();
            done.set_value();
        });
        ASSERT_EQ(done.get_future().wait_for(kWait), std::future_status::ready);
    }

    int blocks8192InUse() {
        int fromPool = 0, fromSystem = 0;
        onLinkThread([&] { MemPool::instance().CheckPool(8192, fromPool, fromSystem); });
        return fromPool;
    }

    GatePeer peer;
    IOServicePool pool;
    IOService* io = nullptr;
    RPCBase events;
    std::shared_ptr<RecordingConnection> conn;
    SyncList<bool> connects;
    SyncList<int> disconnects;
    CallRecorder calls;
};

TEST(RPCConnection, CallsMadeWhileConnectingGoOutInOrderOnceUp) {
    Link link;
    link.connect(link.peer.address(), link.peer.port());
    // Each call is posted behind the connect request, so it waits in the queue.
    for (int i = 0; i < 3; ++i) {
        link.conn->ASyncInvoke(loginRequest("user" + std::to_string(i)), kCall, link.calls.fn(i),
                               nullptr, 20);
    }
    ASSERT_TRUE(link.peer.frames.waitForCount(3, kWait));
    const auto frames = link.peer.frames.snapshot();
    for (unsigned i = 0; i < 3; ++i) {
        EXPECT_EQ(frames[i].cmd, static_cast<uint32_t>(kCall));
        EXPECT_FALSE(frames[i].isResponse);
        EXPECT_EQ(frames[i].seq, i);
        GateMessage::LoginRequest sent;
        ASSERT_TRUE(sent.ParseFromString(frames[i].body));
        EXPECT_EQ(sent.username(), "user" + std::to_string(i));
    }
}

// The gate socket's values follow the dead-link bound (20 s unless set), not the
// relay connections' defaults.
TEST(RPCConnection, LinkIsGivenKeepaliveAndAUserTimeoutFromItsDeadLinkBound) {
    for (int deadAfter : {RPCTimings().gateDeadAfterSec, 60}) {
        SCOPED_TRACE(deadAfter);
        LogCapture log;
        RPCTimings timings = fastTimings();
        timings.gateDeadAfterSec = deadAfter;
        Link link(timings);
        link.connectToPeer();
        const int fd = rpc_test_support::linkDescriptor(log);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(sockopt::keepalive(fd), sockopt::expected(tcp_keepalive::forDeadAfter(deadAfter)));
    }
    EXPECT_EQ(RPCTimings().gateDeadAfterSec, 20);
}

TEST(RPCConnection, BodyLengthIsTakenFromTheLow24BitsUpToTheLimit) {
    Link link;
    link.connectToPeer();
    std::string stray = GatePeer::encodeFrame(90, false, 1, 0, "12345");
    stray[0] = 0x7F;  // ignored by the length rule
    link.peer.sendRaw(stray);
    link.peer.sendRaw(GatePeer::encodeFrame(91, false, 2, 0, ""));
    link.peer.sendRaw(GatePeer::encodeFrame(92, true, 3, 0, std::string(4194303, 'x')));
    ASSERT_TRUE(link.conn->frames.waitForCount(3, kWait));
    const auto frames = link.conn->frames.snapshot();
    EXPECT_EQ(frames[0].body, "12345");
    EXPECT_EQ(frames[1].body.size(), 0u);
    EXPECT_EQ(frames[2].body.size(), 4194303u);
    EXPECT_TRUE(frames[2].isResponse);
    EXPECT_EQ(link.conn->connstate, base_connection::CONN_CONNECTED);
    EXPECT_EQ(link.disconnects.size(), 0u);
}

TEST(RPCConnection, OversizedBodyStopsTheLinkWithReason7) {
    Link link;
    link.connectToPeer();
    link.conn->ASyncInvoke(loginRequest("u"), kCall, link.calls.fn(), nullptr, -1);
    ASSERT_TRUE(link.peer.frames.waitForCount(1, kWait));

    std::string header = GatePeer::encodeFrame(93, false, 4, 0, "");
    header[1] = 0x40;  // 4,194,304
    link.peer.sendRaw(header);

    ASSERT_TRUE(link.calls.results.waitForCount(1, kWait));
    EXPECT_EQ(link.calls.results.snapshot()[0].reason, REASON_PACKET_TOO_LONG);
    ASSERT_TRUE(link.disconnects.waitForCount(1, kWait));
    EXPECT_TRUE(link.peer.closedLinks.waitForCount(1, kWait));
    EXPECT_EQ(link.conn->frames.size(), 0u);
}

TEST(RPCConnection, BodyAboveTheReceiveBufferUsesAPoolBlockThatIsGivenBack) {
    Link link;
    link.connectToPeer();
    const int before = link.blocks8192InUse();
    const struct {
        int len;
        int extraBlocks;
    } cases[] = {{4096, 0}, {4097, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.len);
        const std::size_t seen = link.conn->frames.size();
        link.peer.sendRaw(GatePeer::encodeFrame(94, false, 0, 0, std::string(c.len, 'b')));
        ASSERT_TRUE(link.conn->frames.waitForCount(seen + 1, kWait));
        const auto frame = link.conn->frames.snapshot().back();
        EXPECT_EQ(frame.body.size(), static_cast<std::size_t>(c.len));
        EXPECT_EQ(frame.blocks8192InUse, before + c.extraBlocks);
        EXPECT_EQ(link.blocks8192InUse(), before);
    }
}

TEST(RPCConnection, EveryOutstandingCallCompletesOnceWithTheStopReason) {
    const struct {
        const char* name;
        bool peerCloses;
        eReason reason;
    } cases[] = {
        {"stopped by the application", false, REASON_CLOSED},
        {"closed by the peer", true, REASON_READ_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Link link;
        link.connectToPeer();
        const int timeouts[] = {-1, 20, -1};
        for (int i = 0; i < 3; ++i) {
            link.conn->ASyncInvoke(loginRequest("u"), kCall, link.calls.fn(i), nullptr, timeouts[i]);
        }
        ASSERT_TRUE(link.peer.frames.waitForCount(3, kWait));
        if (c.peerCloses) {
            link.peer.dropLink();
        } else {
            link.conn->stop(REASON_CLOSED, true);
        }
        ASSERT_TRUE(link.calls.results.waitForCount(3, kWait));
        quietWindow(300ms);  // several ticks: nothing completes twice
        const auto results = link.calls.results.snapshot();
        ASSERT_EQ(results.size(), 3u);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(results[i].tag, i);
            EXPECT_EQ(results[i].reason, c.reason);
            EXPECT_FALSE(results[i].msg);
        }
        EXPECT_EQ(link.disconnects.size(), 1u);
        EXPECT_EQ(link.conn->connstate, base_connection::CONN_STOPPED);
    }
}

TEST(RPCConnection, CallWhileDownCompletesClosedOnItsContextWithoutASequenceNumber) {
    Link link;
    IOServicePool other(1);
    other.open();
    std::promise<std::thread::id> otherThread;
    boost::asio::post(other.getIOService(),
                      [&] { otherThread.set_value(std::this_thread::get_id()); });
    const std::thread::id otherId = otherThread.get_future().get();

    link.conn->ASyncInvoke(loginRequest("early"), kCall, link.calls.fn(0), &other.getIOService(), 20);
    ASSERT_TRUE(link.calls.results.waitForCount(1, kWait));
    EXPECT_EQ(link.calls.results.snapshot()[0].reason, REASON_CLOSED);
    EXPECT_EQ(link.calls.results.snapshot()[0].thread, otherId);

    link.connectToPeer();
    link.conn->ASyncInvoke(loginRequest("first"), kCall, link.calls.fn(1), nullptr, 20);
    ASSERT_TRUE(link.peer.frames.waitForCount(1, kWait));
    EXPECT_EQ(link.peer.frames.snapshot()[0].seq, 0u);

    link.conn->stop(REASON_CLOSED, false);
    link.conn->ASyncInvoke(loginRequest("late"), kCall, link.calls.fn(2), nullptr, 20);
    ASSERT_TRUE(link.calls.results.waitForCount(3, kWait));
    EXPECT_EQ(link.calls.results.snapshot()[2].reason, REASON_CLOSED);
    other.stop();
}

TEST(RPCConnection, IdleLinkSendsHeartbeatsAndDiesWhenNothingCompletes) {
    {
        SCOPED_TRACE("heartbeat");
        RPCTimings timings = fastTimings();
        timings.heartbeatIdleSec = 1;
        timings.deadIdleSec = 100;
        Link link(timings);
        link.connectToPeer();
        GateFrame beat;
        ASSERT_TRUE(link.peer.waitForFrame([](const GateFrame&) { return true; }, kWait, &beat));
        EXPECT_EQ(beat.cmd, 0u);
        EXPECT_FALSE(beat.isResponse);
        EXPECT_EQ(beat.seq, 0u);
        EXPECT_EQ(beat.result, 0u);
        EXPECT_TRUE(beat.body.empty());
        EXPECT_EQ(link.conn->connstate, base_connection::CONN_CONNECTED);
    }
    {
        // Heartbeats later than the dead-link limit stand for heartbeats that cannot be written.
        SCOPED_TRACE("dead link");
        RPCTimings timings = fastTimings();
        timings.heartbeatIdleSec = 100;
        timings.deadIdleSec = 1;
        Link link(timings);
        link.connectToPeer();
        link.conn->ASyncInvoke(loginRequest("u"), kCall, link.calls.fn(), nullptr, -1);
        ASSERT_TRUE(link.calls.results.waitForCount(1, kWait));
        EXPECT_EQ(link.calls.results.snapshot()[0].reason, REASON_CLOSED);
        // Within the wait only the dead-link limit can end a link the peer keeps open.
        EXPECT_TRUE(link.disconnects.waitForCount(1, kWait));
        EXPECT_TRUE(link.peer.closedLinks.waitForCount(1, kWait));
    }
}

TEST(RPCConnection, CallMadeWhileTheConnectHangsStillTimesOut) {
    // A listener whose accept queue is full drops further connection requests, so
    // the connect below stays pending.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor full(io);
    full.open(boost::asio::ip::tcp::v4());
    full.bind({boost::asio::ip::make_address_v4("127.0.0.1"), 0});
    full.listen(0);
    boost::asio::ip::tcp::socket filler(io);
    filler.connect(full.local_endpoint());

    RPCTimings timings = fastTimings();
    timings.tick = 200ms;
    Link link(timings);
    link.connect("127.0.0.1", full.local_endpoint().port());
    const auto made = std::chrono::steady_clock::now();
    link.conn->ASyncInvoke(loginRequest("u"), kCall, link.calls.fn(), nullptr, 1);
    ASSERT_TRUE(link.calls.results.waitForCount(1, kWait));
    EXPECT_EQ(link.calls.results.snapshot()[0].reason, REASON_CALL_TIMEOUT);
    EXPECT_LE(std::chrono::steady_clock::now() - made, 1000ms + timings.tick + 300ms);
    EXPECT_EQ(link.conn->connstate, base_connection::CONN_CONNECTING);
    EXPECT_EQ(link.connects.size(), 0u);
}

TEST(RPCConnection, FailedOrImpossibleConnectEndsTheAttemptCleanly) {
    const ClosedPort closed;
    const unsigned short refused = closed.port();
    const struct {
        const char* name;
        const char* ip;
        int port;
        eReason reason;  // of a call made right after asking to connect
        const char* logged;
    } cases[] = {
        {"refused", "127.0.0.1", refused, REASON_CONNECT_FAILED, "msg=connect failed|"},
        {"host name", "localhost", refused, REASON_CONNECT_FAILED, "step=connect| error="},
        {"name that does not resolve", "gate.invalid", refused, REASON_CONNECT_FAILED,
         "step=resolve| error=gate.invalid: "},
        {"partial literal", "10.1.2", refused, REASON_CLOSED, "not a numeric"},
        {"empty", "", refused, REASON_CLOSED, "not a numeric"},
        {"port out of range", "127.0.0.1", 70000, REASON_CLOSED, "not a numeric"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Link link;
        // The owner hears of the failed attempt before the calls complete with it.
        SyncList<std::size_t> doneWhenTold;
        link.conn->connectCallback = [&link, &doneWhenTold](bool, bool ok,
                                                            const RPCConnectionPtr&) {
            doneWhenTold.push(link.calls.results.size());
            link.connects.push(ok);
        };
        link.connect(c.ip, c.port);
        link.conn->ASyncInvoke(loginRequest("u"), kCall, link.calls.fn(), nullptr, 20);
        ASSERT_TRUE(link.calls.results.waitForCount(1, kWait));
        const eReason got = link.calls.results.snapshot()[0].reason;
        // A refused loopback connect can fail before the call reaches the link thread;
        // the call then finds the link down instead of failing with it.
        if (c.reason == REASON_CONNECT_FAILED && got == REASON_CLOSED) {
            SUCCEED();
        } else {
            EXPECT_EQ(got, c.reason);
        }
        ASSERT_TRUE(link.connects.waitForCount(1, kWait));
        EXPECT_FALSE(link.connects.snapshot()[0]);
        EXPECT_EQ(doneWhenTold.snapshot()[0], 0u);
        EXPECT_EQ(link.disconnects.size(), 0u);
        EXPECT_EQ(link.conn->connstate, base_connection::CONN_STOPPED);
        EXPECT_TRUE(log.waitFor(c.logged, kWait));
    }
}

TEST(RPCConnection, SecondConnectWhileConnectingIsRefusedAndTheFirstGoesOn) {
    Link link;
    const std::string ip = link.peer.address();
    const int port = link.peer.port();
    RPCConnectionPtr c = link.conn;
    boost::asio::post(*link.io, [c, ip, port] {
        c->startConn(ip, port);
        c->startConn(ip, port);
    });
    ASSERT_TRUE(link.connects.waitForCount(1, kWait));
    EXPECT_TRUE(link.connects.snapshot()[0]);
    quietWindow(200ms);  // no second connect
    EXPECT_EQ(link.peer.accepted.size(), 1u);
    EXPECT_EQ(link.connects.size(), 1u);
}

TEST(RPCConnection, MessageTooLongForTheFrameFormatIsNotSent) {
    Link link;
    link.connectToPeer();
    link.conn->ASyncInvoke(loginRequest(std::string(16 * 1024 * 1024, 'u')), kCall,
                           link.calls.fn(0), nullptr, 20);
    ASSERT_TRUE(link.calls.results.waitForCount(1, kWait));
    EXPECT_EQ(link.calls.results.snapshot()[0].reason, REASON_SEND_ERROR);

    link.conn->ASyncInvoke(loginRequest("small"), kCall, link.calls.fn(1), nullptr, 20);
    ASSERT_TRUE(link.peer.frames.waitForCount(1, kWait));
    EXPECT_EQ(link.peer.frames.snapshot()[0].seq, 1u);
    EXPECT_EQ(link.conn->connstate, base_connection::CONN_CONNECTED);
}

// The lines an operator reads when a link fails to come up or ends, and the cause the
// owner is told (the status's last error), each way in turn: the wording is what is
// tested here, and only here.
TEST(RPCConnection, LogLines) {
    const ClosedPort closed;
    const std::string refused = std::to_string(closed.port());
    struct Case {
        const char* name;
        // Starts the connection and brings about the ending.
        std::function<void(Link&)> run;
        std::vector<std::string> lines;
        std::string cause;  // the owner's failureCause(), from its start
        RPCTimings timings = fastTimings();
    };
    const auto up = [](Link& link) { link.connectToPeer(); };
    RPCTimings idle = fastTimings();
    idle.deadIdleSec = 1;
    idle.heartbeatIdleSec = 100;
    const Case cases[] = {
        {"refused connect",
         [&](Link& link) { link.connect("127.0.0.1", closed.port()); },
         {"handleConnect| rc=111| error=Connection refused| msg=connect failed|"},
         "connect to 127.0.0.1:" + refused + " failed: Connection refused"},
        {"not an address",
         [&](Link& link) { link.connect("10.1.2", closed.port()); },
         {"startConn| peerip=10.1.2| peerport=" + refused +
          "| msg=peer is not a numeric IPv4/IPv6 address and port|"},
         "gate address 10.1.2:" + refused + " is not a numeric IPv4/IPv6 address and port"},
        {"second connect while connecting",
         [](Link& link) {
             RPCConnectionPtr c = link.conn;
             const std::string ip = link.peer.address();
             const int port = link.peer.port();
             boost::asio::post(*link.io, [c, ip, port] {
                 c->startConn(ip, port);
                 c->startConn(ip, port);
             });
             ASSERT_TRUE(link.connects.waitForCount(1, kWait));
         },
         {"startConn| connstate=3| peerip=127.0.0.1| perrport=",
          "| msg=the socket is connecting or connected|"},
         ""},
        {"peer closes",
         [&](Link& link) {
             up(link);
             link.peer.dropLink();
         },
         {"handleReadCmdHeader| rc=2| error=End of file| msg=read error.|"},
         "the gate closed the link"},
        {"peer closes within a body",
         [&](Link& link) {
             up(link);
             link.peer.sendRaw(GatePeer::encodeFrame(94, false, 0, 0, std::string(10, 'b'))
                                   .substr(0, 20));
             link.peer.dropLink();
         },
         {"handleReadCmdData| rc=2| error=End of file| msg=read error.|"},
         "the gate closed the link"},
        {"oversized body",
         [&](Link& link) {
             up(link);
             std::string header = GatePeer::encodeFrame(93, false, 4, 0, "");
             header[1] = 0x40;  // 4,194,304
             link.peer.sendRaw(header);
         },
         {"MAX_CLIENT_PACK_LEN| needlen=4194304| peerip=127.0.0.1| "
          "msg=data len is wrong or too long|"},
         "the peer at 127.0.0.1:"},
        {"idle link", up, {"handleTimeout| interval=", "| msg=time out, reconnect.|"}, "", idle},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Link link(c.timings);
        c.run(link);
        EXPECT_TRUE(waitUntil([&] { return client_test::linesInOrder(log.text(), 0, c.lines); },
                              kWait))
            << log.text();
        if (c.cause.empty()) continue;
        ASSERT_TRUE(waitUntil(
            [&] { return link.conn->connstate == base_connection::CONN_STOPPED; }, kWait));
        std::string cause;
        link.onLinkThread([&] { cause = link.conn->failureCause(); });
        EXPECT_EQ(cause.rfind(c.cause, 0), 0u) << cause;
    }
}

}  // namespace
