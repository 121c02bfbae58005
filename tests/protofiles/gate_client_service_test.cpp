#include "gate_client_service.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "rpc/RPCInvokerBase.h"
#include "closed_port.h"
#include "pool/boost_mempool.h"
#include "call_recorder.h"
#include "rpc/frame_reader.h"
#include "rpc_test_support.h"
#include "gate_peer.h"
#include "gatemessage.pb.h"
#include "log_capture.h"
#include "log_text.h"
#include "rpc/rpc_connection_probe.h"
#include "wait_until.h"
#include "sync_list.h"

using namespace std::chrono_literals;

namespace {

using rpc_test_support::fastTimings;
using rpc_test_support::kWait;
using rpc_test_support::loginRequest;

// The invoker as the client uses it, against a gate peer. Everything its handlers
// touch is declared before it, so it outlives the link thread.
struct GateLink {
    explicit GateLink(const RPCTimings& timings = fastTimings())
        : invoker(peer.address(), peer.port(), true, timings) {
        invoker.connectedCallback = [this](const RPCConnectionPtr& c) { connected.push(c); };
        invoker.disconnectedCallback = [this](const RPCConnectionPtr& c) {
            disconnected.push(c);
        };
    }

    // Starts and waits until both ends see the first link.
    void startAndWait() {
        invoker.start();
        ASSERT_TRUE(connected.waitForCount(1, kWait));
        ASSERT_TRUE(peer.accepted.waitForCount(1, kWait));
    }

    CallRecorder calls;
    SyncList<RPCConnectionWeakPtr> connected;
    SyncList<RPCConnectionWeakPtr> disconnected;  // links the invoker saw end
    SyncList<std::string> events;
    SyncList<ReplyFunc> replies;
    GatePeer peer;
    RPCInvokerBase<GateClientService> invoker;
};

TEST(GateClientService, ResponsesCompleteTheirCallsWithTheTypeOfTheirCommand) {
    GateLink g;
    g.peer.onRequest(gatecmd::LOGIN, [](GatePeer& p, const GateFrame& f) {
        GateMessage::LoginRequest req;
        req.ParseFromString(f.body);
        if (req.username() == "accepted") {
            GateMessage::LoginResponse r;
            r.set_retsult(0);
            r.set_description("welcome");
            r.set_myip("10.0.0.1");
            r.set_balance(5);
            r.set_relayip("10.0.0.2");
            r.set_relayport(7000);
            p.sendResponse(f.cmd, f.seq, &r);
        } else if (req.username() == "unknown") {
            p.sendResponse(f.cmd, f.seq, nullptr, REASON_UNKNOWN_COMMAND);
        } else {
            p.sendRaw(GatePeer::encodeFrame(f.cmd, true, f.seq, 0, std::string("\x12\xff", 2)));
        }
    });
    g.peer.onRequest(gatecmd::START_CONN, [](GatePeer& p, const GateFrame& f) {
        GateMessage::StartConnResponse r;
        r.set_retsult(0);
        r.set_connflag("flag");
        p.sendResponse(f.cmd, f.seq, &r);
    });
    g.peer.onRequest(999, [](GatePeer& p, const GateFrame& f) {
        p.sendResponse(f.cmd, f.seq, nullptr, 5);
    });
    g.startAndWait();

    const struct {
        const char* user;
        unsigned cmd;
        eReason reason;
        bool hasMessage;
    } cases[] = {
        {"accepted", gatecmd::LOGIN, REASON_OK, true},
        {"unknown", gatecmd::LOGIN, REASON_UNKNOWN_COMMAND, false},
        {"unparsable body", gatecmd::LOGIN, REASON_OK, true},
        {"start conn", gatecmd::START_CONN, REASON_OK, true},
        {"unrecognised id", 999, static_cast<eReason>(5), false},
    };
    RPCConnectionPtr conn = g.invoker.getConnection();
    for (int i = 0; i < 5; ++i) {
        conn->ASyncInvoke(loginRequest(cases[i].user), static_cast<int>(cases[i].cmd),
                          g.calls.fn(i), nullptr, 20);
    }
    ASSERT_TRUE(g.calls.results.waitForCount(5, kWait));
    for (const CallResult& r : g.calls.results.snapshot()) {
        const auto& c = cases[r.tag];
        SCOPED_TRACE(c.user);
        EXPECT_EQ(r.reason, c.reason);
        EXPECT_EQ(static_cast<bool>(r.msg), c.hasMessage);
    }
    for (const CallResult& r : g.calls.results.snapshot()) {
        if (r.tag == 0) {
            auto login = std::dynamic_pointer_cast<GateMessage::LoginResponse>(r.msg);
            ASSERT_TRUE(login);
            EXPECT_EQ(login->description(), "welcome");
            EXPECT_EQ(login->relayip(), "10.0.0.2");
            EXPECT_EQ(login->relayport(), 7000u);
        } else if (r.tag == 3) {
            auto start = std::dynamic_pointer_cast<GateMessage::StartConnResponse>(r.msg);
            ASSERT_TRUE(start);
            EXPECT_EQ(start->connflag(), "flag");
        } else if (r.tag == 2) {
            EXPECT_TRUE(std::dynamic_pointer_cast<GateMessage::LoginResponse>(r.msg));
        }
    }
}

TEST(GateClientService, RequestsFromTheGateAreDispatchedByCommandId) {
    GateLink g;
    g.invoker.registerEvent(gatecmd::PUSH_MESSAGE,
                            [&g](const RPCConnectionPtr&, ProtoMsgPtr msg, ReplyFunc) {
                                auto push =
                                    std::dynamic_pointer_cast<GateMessage::PushMessageRequest>(msg);
                                g.events.push("push:" + (push ? push->message() : "?"));
                            });
    g.invoker.registerEvent(gatecmd::NOTICE_CLIENT_LISTEN,
                            [&g](const RPCConnectionPtr&, ProtoMsgPtr, ReplyFunc reply) {
                                g.events.push("listen");
                                auto r = std::make_shared<GateMessage::NoticeClientListenResponse>();
                                r->set_retsult(0);
                                reply(r);
                            });
    g.startAndWait();

    GateMessage::PushMessageRequest hi;
    hi.set_message("hi");
    GateMessage::PushMessageRequest end;
    end.set_message("end");
    GateMessage::NoticeClientListenRequest listen;
    listen.set_opttype(1);
    GateMessage::PublicConnRequest pub;
    pub.set_username("u");
    pub.set_connflag("f");
    // What the gate sends, and what must come back (checked below).
    g.peer.sendRaw(GatePeer::encodeFrame(gatecmd::PUSH_MESSAGE, false, 10, 0, hi));
    g.peer.sendRaw(GatePeer::encodeFrame(gatecmd::NOTICE_CLIENT_LISTEN, false, 11, 0, listen));
    g.peer.sendRaw(GatePeer::encodeFrame(gatecmd::PUBLIC_CONN, false, 12, 0, pub));  // no handler
    g.peer.sendRaw(GatePeer::encodeFrame(12345, false, 13, 0, "body"));               // unknown id
    g.peer.sendRaw(GatePeer::encodeFrame(gatecmd::LOGIN, false, 14, 0, ""));  // wrong direction
    g.peer.sendRaw(GatePeer::encodeFrame(gatecmd::PUSH_MESSAGE, true, 15, 0, hi));  // wrong direction
    g.peer.sendRaw(GatePeer::encodeFrame(gatecmd::HEARTBEAT, false, 0, 0, ""));
    g.peer.sendRaw(GatePeer::encodeFrame(gatecmd::HEARTBEAT, true, 0, 0, ""));
    g.peer.sendRaw(GatePeer::encodeFrame(gatecmd::PUSH_MESSAGE, false, 16, 0, end));

    ASSERT_TRUE(g.events.waitForCount(3, kWait));
    ASSERT_TRUE(g.peer.frames.waitForCount(2, kWait));
    quietWindow(200ms);  // nothing further comes back
    EXPECT_EQ(g.events.snapshot(), (std::vector<std::string>{"push:hi", "listen", "push:end"}));

    const auto back = g.peer.frames.snapshot();
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].cmd, gatecmd::NOTICE_CLIENT_LISTEN);
    EXPECT_TRUE(back[0].isResponse);
    EXPECT_EQ(back[0].seq, 11u);
    GateMessage::NoticeClientListenResponse answered;
    EXPECT_TRUE(answered.ParseFromString(back[0].body));

    EXPECT_EQ(back[1].cmd, 12345u);
    EXPECT_TRUE(back[1].isResponse);
    EXPECT_EQ(back[1].seq, 13u);
    EXPECT_EQ(back[1].result, REASON_UNKNOWN_COMMAND);
    EXPECT_TRUE(back[1].body.empty());

    EXPECT_EQ(g.peer.accepted.size(), 1u);
    EXPECT_EQ(g.connected.size(), 1u);
}

// The shape a fuzz target uses: bytes through a frame reader into dispatch, with no
// socket and no thread. Only unrecognised requests ask for an error response.
TEST(GateClientService, FramesDispatchWithoutASocket) {
    IOServicePool pool(1);
    RPCBase events;
    SyncList<unsigned> handled;
    events.registerEvent(gatecmd::PUSH_MESSAGE,
                         [&](const RPCConnectionPtr&, ProtoMsgPtr, ReplyFunc) {
                             handled.push(gatecmd::PUSH_MESSAGE);
                         });
    auto conn = std::make_shared<GateClientService>(pool.getIOService(), events);
    const uint32_t ids[] = {gatecmd::HEARTBEAT,    gatecmd::LOGIN,       gatecmd::LOGOUT,
                            gatecmd::START_CONN,   gatecmd::PUSH_MESSAGE, gatecmd::NOTICE_LOGOUT,
                            gatecmd::PUBLIC_CONN,  gatecmd::NOTICE_CLIENT_LISTEN, 4242,
                            0x7FFFFFFF};
    frame_reader reader(GateClientService::kReceiveBufferSize);
    for (uint32_t id : ids) {
        for (bool isResponse : {false, true}) {
            SCOPED_TRACE(std::to_string(id) + (isResponse ? " response" : " request"));
            const std::string bytes = GatePeer::encodeFrame(id, isResponse, 3, 0, "\x0a\x01x");
            std::size_t used = 0;
            ASSERT_EQ(reader.feed(bytes.data(), bytes.size(), used), frame_reader::FRAME);
            const bool unknown = id == 4242 || id == 0x7FFFFFFF;
            EXPECT_EQ(rpc_connection_probe::dispatchFrame(*conn, reader.header(), reader.body(),
                                                          reader.bodyLen()),
                      unknown && !isResponse ? REASON_UNKNOWN_COMMAND : 0);
            reader.next();
        }
    }
    EXPECT_EQ(handled.snapshot(), std::vector<unsigned>{gatecmd::PUSH_MESSAGE});
}

TEST(GateClientService, ReconnectsAfterTheGateDropsTheLink) {
    GateLink g;
    g.invoker.registerEvent(gatecmd::NOTICE_CLIENT_LISTEN,
                            [&g](const RPCConnectionPtr&, ProtoMsgPtr, ReplyFunc reply) {
                                g.replies.push(reply);
                            });
    g.startAndWait();
    RPCConnectionPtr first = g.invoker.getConnection();
    g.peer.sendEvent(gatecmd::NOTICE_CLIENT_LISTEN, GateMessage::NoticeClientListenRequest());
    ASSERT_TRUE(g.replies.waitForCount(1, kWait));

    const auto dropped = std::chrono::steady_clock::now();
    g.peer.dropLink();
    ASSERT_TRUE(g.connected.waitForCount(2, kWait));
    EXPECT_GE(std::chrono::steady_clock::now() - dropped, 100ms);
    RPCConnectionPtr second = g.invoker.getConnection();
    EXPECT_NE(second, first);
    EXPECT_EQ(g.connected.snapshot()[1].lock(), second);
    EXPECT_EQ(first->connstate, base_connection::CONN_STOPPED);
    ASSERT_EQ(g.disconnected.size(), 1u);
    EXPECT_EQ(g.disconnected.snapshot()[0].lock(), first);

    // The new link serves calls.
    GateMessage::LoginResponse ok;
    ok.set_retsult(0);
    g.peer.autoAnswer(gatecmd::LOGIN, ok);
    second->ASyncInvoke(loginRequest("u"), gatecmd::LOGIN, g.calls.fn(), nullptr, 20);
    ASSERT_TRUE(g.calls.results.waitForCount(1, kWait));
    EXPECT_EQ(g.calls.results.snapshot()[0].reason, REASON_OK);

    // An answer to an event of the old link, once that link object is gone, is dropped.
    first.reset();
    ASSERT_TRUE(g.connected.waitUntil(
        [](const std::vector<RPCConnectionWeakPtr>& v) { return v[0].expired(); }, kWait));
    g.replies.snapshot()[0](std::make_shared<GateMessage::NoticeClientListenResponse>());
    quietWindow(100ms);
    EXPECT_EQ(g.peer.frames.size(), 1u) << "only the login went out";
}

TEST(GateClientService, StopEndsTheLinkForGood) {
    const struct {
        const char* name;
        bool fromLinkThread;
    } cases[] = {{"from the owner's thread", false}, {"from the link thread", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        GateLink g;
        g.invoker.registerEvent(gatecmd::PUSH_MESSAGE,
                                [&g](const RPCConnectionPtr&, ProtoMsgPtr, ReplyFunc) {
                                    g.invoker.stop();
                                });
        g.startAndWait();
        g.invoker.getConnection()->ASyncInvoke(loginRequest("u"), gatecmd::LOGIN, g.calls.fn(),
                                               nullptr, -1);
        ASSERT_TRUE(g.peer.frames.waitForCount(1, kWait));
        if (c.fromLinkThread) {
            GateMessage::PushMessageRequest push;
            push.set_message("bye");
            g.peer.sendEvent(gatecmd::PUSH_MESSAGE, push);
        } else {
            g.invoker.stop();
        }
        ASSERT_TRUE(g.calls.results.waitForCount(1, kWait));
        EXPECT_EQ(g.calls.results.snapshot()[0].reason, REASON_READ_ERROR);
        EXPECT_TRUE(g.peer.closedLinks.waitForCount(1, kWait));
        EXPECT_TRUE(g.disconnected.waitForCount(1, kWait));
        quietWindow(500ms);  // five reconnect delays: no new link
        EXPECT_EQ(g.peer.accepted.size(), 1u);
        EXPECT_EQ(g.connected.size(), 1u);
    }
}

TEST(GateClientService, KeepsRetryingAnUnreachableGateUntilStopped) {
    const ClosedPort closed;
    const unsigned short refused = closed.port();
    const std::string port = std::to_string(refused);
    const struct {
        const char* name;
        const char* ip;
        std::string cause;  // the start of each failed attempt's failureCause()
    } cases[] = {
        {"nothing listening", "127.0.0.1",
         "connect to 127.0.0.1:" + port + " failed: Connection refused"},
        // Failed with the resolver's reason, and retried as a refused connect is.
        {"name that does not resolve", "gate.invalid",
         "connect to gate.invalid:" + port + " failed: step=resolve reason=gate.invalid: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SyncList<int> connected;
        SyncList<std::string> failed;  // each failed attempt's cause
        RPCInvokerBase<GateClientService> invoker(c.ip, refused, true, fastTimings());
        invoker.connectedCallback = [&connected](const RPCConnectionPtr&) { connected.push(1); };
        // On the link thread, where the cause may be read.
        invoker.failedCallback = [&failed](const RPCConnectionPtr& conn) {
            failed.push(conn->failureCause());
        };
        const RPCConnectionPtr initial = invoker.getConnection();
        invoker.start();
        ASSERT_TRUE(failed.waitForCount(3, kWait));
        EXPECT_NE(invoker.getConnection(), initial);
        invoker.stop();
        // The stop has reached the link thread: the attempt under way is ended.
        EXPECT_TRUE(waitUntil([&] {
            return invoker.getConnection()->connstate == base_connection::CONN_STOPPED;
        }));
        const std::size_t attempts = failed.size();
        quietWindow(300ms);  // three reconnect delays
        EXPECT_EQ(failed.size(), attempts) << "no attempt after stop";
        EXPECT_EQ(connected.size(), 0u);
        for (const std::string& cause : failed.snapshot()) {
            EXPECT_EQ(cause.rfind(c.cause, 0), 0u) << cause;
        }
    }
}

// With the back-off on, failed connects are retried after the first delay, then
// after random delays within a doubling window; a link that stayed logged in for the
// settled time starts the count over, so that its loss is retried after the first
// delay again.
TEST(GateClientService, BackoffSpreadsRetriesAndALinkLoggedInLongEnoughStartsOver) {
    RPCTimings timings = fastTimings();
    timings.reconnectBackoff = true;
    timings.reconnectDelay = 50ms;
    timings.reconnectLongest = 5s;
    timings.reconnectSettled = 300ms;
    using clock = std::chrono::steady_clock;
    const auto ms = [](clock::duration d) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    {
        const ClosedPort closed;
        SyncList<clock::time_point> failed;
        RPCInvokerBase<GateClientService> invoker("127.0.0.1", closed.port(), true, timings);
        invoker.failedCallback = [&failed](const RPCConnectionPtr&) { failed.push(clock::now()); };
        invoker.start();
        ASSERT_TRUE(failed.waitForCount(8, 15s));
        invoker.stop();
        const auto at = failed.snapshot();
        long longest = 0;
        for (std::size_t n = 1; n < 8; ++n) {
            const long gap = ms(at[n] - at[n - 1]);
            // The window of the n-th retry: 50 ms, then 100, 200, ... (plus the connect).
            // 250 ms for a loaded machine's scheduling.
            EXPECT_LE(gap, (n == 1 ? 50 : 50L << (n - 1)) + 250) << "retry " << n;
            longest = std::max(longest, gap);
        }
        EXPECT_GE(ms(at[1] - at[0]), 45) << "the first retry waits the first delay";
        EXPECT_GT(longest, 120) << "the delays did not grow";
    }
    {
        GateLink g(timings);
        g.startAndWait();
        // Links lost one after another, never logged in: the count grows.
        for (std::size_t n = 1; n <= 5; ++n) {
            g.peer.dropLink();
            // Both ends, so that the next drop finds the new link at the peer.
            ASSERT_TRUE(g.connected.waitForCount(n + 1, 10s)) << "link " << n;
            ASSERT_TRUE(g.peer.accepted.waitForCount(n + 1, 10s)) << "link " << n;
        }
        g.invoker.loggedIn();
        quietWindow(400ms);  // logged in for longer than the settled time
        const auto dropped = clock::now();
        g.peer.dropLink();
        ASSERT_TRUE(g.connected.waitForCount(7, 10s));
        // Without the reset this one would wait anything up to 3.2 s.
        const long relinked = ms(clock::now() - dropped);
        EXPECT_GE(relinked, 45);
        EXPECT_LE(relinked, 500);
    }
}

// A gate whose side has stalled: the link stays open and reads, heartbeats complete,
// but nothing comes back. Two StartConnRequests that time out in a row end the link.
TEST(GateClientService, CallsTimingOutWithNothingReceivedEndTheLinkAndItIsReestablished) {
    LogCapture log;
    GateLink g;  // answers nothing
    g.startAndWait();
    GateMessage::StartConnRequest req;
    req.set_transid("000f0000000000a-00000");
    for (int i = 0; i < 2; ++i) {
        g.invoker.getConnection()->ASyncInvoke(req, gatecmd::START_CONN, g.calls.fn(i), nullptr, 1);
    }
    ASSERT_TRUE(g.calls.results.waitForCount(2, kWait));
    for (const CallResult& r : g.calls.results.snapshot()) EXPECT_EQ(r.reason, REASON_CALL_TIMEOUT);
    EXPECT_TRUE(g.peer.closedLinks.waitForCount(1, kWait));
    ASSERT_TRUE(g.connected.waitForCount(2, kWait));
    EXPECT_TRUE(g.peer.accepted.waitForCount(2, kWait));
    EXPECT_EQ(g.disconnected.size(), 1u);
}

// Sends every byte within the time-out on a non-blocking socket; false once the peer
// is gone (or the time passes).
bool sendAll(int fd, const std::string& bytes, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 10);
    }
    return true;
}

int blocksInUse(int size) {
    int fromPool = 0, fromSystem = 0;
    MemPool::instance().CheckPool(size, fromPool, fromSystem);
    return fromPool + fromSystem;
}

// A gate that sends requests for unknown commands and never reads what comes back:
// each request queues a 16-byte error response. The queue must stop growing, the
// link go as after a read error, a new one come, and the queue's blocks come back.
TEST(GateClientService, GateThatNeverReadsIsDroppedBeforeTheWriteQueueGrowsPastItsBound) {
    namespace asio = boost::asio;
    using asio::ip::tcp;
    LogCapture log;
    asio::io_context io;
    tcp::acceptor gate(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    SyncList<int> connected;
    SyncList<int> disconnected;
    const int before = blocksInUse(MSG_HEADER_LEN);
    {
        RPCInvokerBase<GateClientService> invoker("127.0.0.1", gate.local_endpoint().port(), true,
                                                  fastTimings());
        invoker.connectedCallback = [&connected](const RPCConnectionPtr&) { connected.push(1); };
        invoker.disconnectedCallback = [&disconnected](const RPCConnectionPtr&) {
            disconnected.push(1);
        };
        invoker.start();
        tcp::socket first(io);
        gate.accept(first);
        ASSERT_TRUE(connected.waitForCount(1, kWait));
        // Small kernel buffers on both sides, so that the queue, not the kernel, fills.
        const int clientFd = rpc_test_support::linkDescriptor(log);
        ASSERT_GE(clientFd, 0);
        const int small = 4096;
        ASSERT_EQ(::setsockopt(clientFd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
        first.set_option(asio::socket_base::receive_buffer_size(small));

        std::string burst;
        for (uint32_t i = 0; i < 1024; ++i) burst += GatePeer::encodeFrame(4242, false, i, 0, "");
        // 2,000,000 requests (32 MB) would queue 1 GB of answers without a bound.
        std::size_t sent = 0;
        // Each burst waits up to a minute for the client to read it: on a loaded machine
        // its reading thread may be held off for seconds, and a burst given up early
        // would leave the queue short of its bound. The dropped link ends the wait at once.
        while (sent < 2000000 && sendAll(first.native_handle(), burst, std::chrono::seconds(60)))
            sent += 1024;
        EXPECT_LT(sent, 2000000u) << "the link was never dropped";
        EXPECT_TRUE(log.waitFor("enqueue| queued=4194304| frames=8192| peerip=127.0.0.1| "
                                "msg=peer does not read, write queue full, reconnect.|",
                                kWait));
        EXPECT_TRUE(disconnected.waitForCount(1, kWait));

        tcp::socket second(io);
        gate.accept(second);  // the reconnect
        ASSERT_TRUE(connected.waitForCount(2, kWait));
        EXPECT_EQ(blocksInUse(MSG_HEADER_LEN), before);
        invoker.stop();
    }
    EXPECT_EQ(blocksInUse(MSG_HEADER_LEN), before);
}

// Any bytes from the gate, split anywhere, end in a logged stop and a fresh link.
TEST(GateClientService, GarbageFromTheGateEndsInACleanStopAndReconnect) {
    LogCapture log;
    RPCTimings timings = fastTimings();
    timings.reconnectDelay = 20ms;
    GateLink g(timings);
    g.invoker.registerEvent(gatecmd::NOTICE_CLIENT_LISTEN,
                            [](const RPCConnectionPtr&, ProtoMsgPtr, ReplyFunc) {});
    g.invoker.start();

    std::mt19937 rng(20261215);
    auto randomBytes = [&rng](std::size_t n) {
        std::string s(n, '\0');
        for (char& ch : s) ch = static_cast<char>(rng());
        return s;
    };
    const uint32_t ids[] = {gatecmd::HEARTBEAT,     gatecmd::LOGIN,         gatecmd::LOGOUT,
                            gatecmd::START_CONN,    gatecmd::PUSH_MESSAGE,  gatecmd::NOTICE_LOGOUT,
                            gatecmd::PUBLIC_CONN,   gatecmd::NOTICE_CLIENT_LISTEN, 4242};
    const int rounds = 40;
    for (int round = 1; round <= rounds; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(g.peer.accepted.waitForCount(static_cast<std::size_t>(round), kWait));
        std::string burst;
        const int frames = 1 + static_cast<int>(rng() % 4);
        for (int i = 0; i < frames; ++i) {
            switch (rng() % 3) {
                case 0:
                    burst += randomBytes(rng() % 64);
                    break;
                case 1: {
                    std::string frame = GatePeer::encodeFrame(
                        ids[rng() % 9], rng() % 2 == 0, rng() % 4, static_cast<uint8_t>(rng()),
                        randomBytes(rng() % 80));
                    frame[0] = static_cast<char>(rng());
                    burst += frame;
                    break;
                }
                default: {
                    std::string header = GatePeer::encodeFrame(ids[rng() % 9], false, 0, 0, "");
                    const uint32_t len = 0x400000u + rng() % 0xC00000u;
                    header[1] = static_cast<char>(len >> 16);
                    header[2] = static_cast<char>(len >> 8);
                    header[3] = static_cast<char>(len);
                    burst += header;
                    break;
                }
            }
        }
        burst.resize(rng() % (burst.size() + 1));  // cut anywhere
        for (std::size_t at = 0; at < burst.size();) {
            const std::size_t piece = 1 + rng() % 24;
            g.peer.sendRaw(burst.substr(at, piece));
            at += piece;
        }
        g.peer.dropLink();
        ASSERT_TRUE(g.peer.closedLinks.waitForCount(static_cast<std::size_t>(round), kWait));
    }
    ASSERT_TRUE(g.connected.waitForCount(rounds + 1, kWait));
    EXPECT_TRUE(g.disconnected.waitForCount(rounds, kWait));

    GateMessage::LoginResponse ok;
    ok.set_retsult(0);
    g.peer.autoAnswer(gatecmd::LOGIN, ok);
    g.invoker.getConnection()->ASyncInvoke(loginRequest("u"), gatecmd::LOGIN, g.calls.fn(),
                                           nullptr, 20);
    ASSERT_TRUE(g.calls.results.waitForCount(1, kWait));
    EXPECT_EQ(g.calls.results.snapshot()[0].reason, REASON_OK);
}

// The lines an operator reads about frames the client will not take and answers
// that come too late: the wording is what is tested here, and only here.
TEST(GateClientService, LogLines) {
    const std::string login = std::to_string(gatecmd::LOGIN);
    const std::string push = std::to_string(gatecmd::PUSH_MESSAGE);
    struct Case {
        const char* name;
        std::function<void(GateLink&)> run;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"an unknown request, and commands in the wrong direction",
         [](GateLink& g) {
             g.startAndWait();
             g.peer.sendRaw(GatePeer::encodeFrame(12345, false, 13, 0, "body"));
             g.peer.sendRaw(GatePeer::encodeFrame(gatecmd::LOGIN, false, 14, 0, ""));
             g.peer.sendRaw(GatePeer::encodeFrame(gatecmd::PUSH_MESSAGE, true, 15, 0, ""));
         },
         {"processCmd| cmd=12345| seq=13| peerip=127.0.0.1| "
          "msg=unknown command, answered with an error|",
          "processCmd| cmd=" + login + "| isresponse=0| seq=14| peerip=127.0.0.1| "
          "msg=command in the wrong direction, dropped|",
          "processCmd| cmd=" + push + "| isresponse=1| seq=15| peerip=127.0.0.1| "
          "msg=command in the wrong direction, dropped|"}},
        {"an answer after its link is gone",
         [](GateLink& g) {
             g.invoker.registerEvent(gatecmd::NOTICE_CLIENT_LISTEN,
                                     [&g](const RPCConnectionPtr&, ProtoMsgPtr, ReplyFunc reply) {
                                         g.replies.push(reply);
                                     });
             g.startAndWait();
             g.peer.sendEvent(gatecmd::NOTICE_CLIENT_LISTEN,
                              GateMessage::NoticeClientListenRequest());
             ASSERT_TRUE(g.replies.waitForCount(1, kWait));
             g.peer.dropLink();
             ASSERT_TRUE(g.connected.waitUntil(
                 [](const std::vector<RPCConnectionWeakPtr>& v) {
                     return v.size() >= 2 && v[0].expired();
                 },
                 kWait));
             g.replies.snapshot()[0](std::make_shared<GateMessage::NoticeClientListenResponse>());
         },
         {"Response| msg=weakPtr.expired()|"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        GateLink g;
        c.run(g);
        EXPECT_TRUE(waitUntil([&] { return client_test::linesInOrder(log.text(), 0, c.lines); },
                              kWait))
            << log.text();
    }
}

}  // namespace
