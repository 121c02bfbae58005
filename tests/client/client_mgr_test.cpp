#include "client_mgr.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>

#include "gate_client_service.h"
#include "gate_peer.h"
#include "gate_script.h"
#include "stats/client_stats.h"
#include "closed_port.h"
#include "gatemessage.pb.h"
#include "log_capture.h"
#include "log_text.h"
#include "port_for_the_client.h"
#include "log/terminal_writer.h"
#include "process/util.h"
#include "wait_until.h"

using namespace std::chrono_literals;
using namespace client_test;
namespace asio = boost::asio;

namespace {

// A delay of 100 ms fits many reconnects into the 5 s waits. It also makes the quiet windows
// meaningful: 300 ms spans three delays and 500 ms five, so an unwanted reconnect has time to show
// up.
RPCTimings fastTimings() {
    RPCTimings t;
    t.reconnectDelay = std::chrono::milliseconds(100);
    return t;
}

bool isLogin(const GateFrame& f) { return f.cmd == gatecmd::LOGIN && !f.isResponse; }

// Captures what the client prints while the test runs; read once at the end.
class StdoutCapture {
public:
    // Googletest allows one stdout capture at a time, so each object must end its own before the
    // next one starts.
    StdoutCapture() { ::testing::internal::CaptureStdout(); }
    ~StdoutCapture() {
        // Reached when a failed ASSERT leaves the test before take(). Ending the capture here and
        // discarding the text keeps the next CaptureStdout() from failing.
        if (!taken) ::testing::internal::GetCapturedStdout();
    }
    std::string take() {
        taken = true;
        // Status texts go through terminal_writer, so it gets up to 2 s to write out what it
        // holds; text written after the capture ends would be missing from the result.
        terminal_writer::instance().flush(2s);
        return ::testing::internal::GetCapturedStdout();
    }

private:
    bool taken = false;
};

class ClientMgrTest : public ::testing::Test {
protected:
    std::unique_ptr<client_mgr> makeMgr() {
        return std::make_unique<client_mgr>(gate.address(), gate.port(), fastTimings());
    }
    // First login that succeeds, as the entry point asks for it.
    void loginOk(client_mgr& mgr) {
        // The answer is set before NoticeLogin, so the request cannot reach the gate while it has
        // nothing to reply with.
        gate.autoAnswer(gatecmd::LOGIN, loginAnswer(0, "welcome"));
        mgr.NoticeLogin(true, "alice", "s3cret pass", RPCConnectionPtr());
        ASSERT_TRUE(waitForLogins(1));
    }

    // Successful logins, first or again, since the test began.
    std::uint64_t logins() const {
        // First logins and re-logins are separate counters, so both are added before the starting
        // value is taken off. With 4 and 2 at the start, loginsAtStart is 6; after one login and
        // one re-login the result is 5 + 3 - 6 = 2.
        const client_stats::Snapshot s = figures();
        return s.logins + s.relogins - loginsAtStart;
    }
    bool waitForLogins(std::uint64_t n) {
        return waitUntil([&] { return logins() >= n; }, 5s);
    }

    // Members are destroyed in reverse order, so the log capture outlives the gate. Managers are
    // locals of the test body and are gone before either.
    LogCapture log;
    GatePeer gate;
    // Read while the fixture is built, before the test body can create a client.
    const std::uint64_t loginsAtStart = figures().logins + figures().relogins;
};

TEST_F(ClientMgrTest, LoginCarriesDigestNeverThePassword) {
    StdoutCapture out;
    auto mgr = makeMgr();
    loginOk(*mgr);

    GateFrame frame;
    ASSERT_TRUE(gate.waitForFrame(isLogin, 1s, &frame));
    GateMessage::LoginRequest req;
    ASSERT_TRUE(req.ParseFromString(frame.body));
    EXPECT_EQ(req.clienttype(), 2u);
    EXPECT_EQ(req.username(), "alice");
    EXPECT_EQ(req.password(), util::getmd5("s3cret pass"));
    EXPECT_FALSE(req.has_crypttype());

    mgr->stop();
    mgr.reset();
    EXPECT_NE(out.take().find("login successful.\n"), std::string::npos);
    EXPECT_EQ(log.count("s3cret"), 0u);
    EXPECT_EQ(log.count(util::getmd5("s3cret pass")), 0u);
}

TEST_F(ClientMgrTest, ExactlyOneLoginPerReconnect) {
    auto mgr = makeMgr();
    loginOk(*mgr);
    for (int round = 2; round <= 3; ++round) {
        gate.dropLink();
        ASSERT_TRUE(gate.accepted.waitForCount(round, 5s));
        ASSERT_TRUE(gate.frames.waitUntil(
            [&](const std::vector<GateFrame>& v) {
                size_t n = 0;
                for (auto& f : v) n += isLogin(f) ? 1 : 0;
                return n >= static_cast<size_t>(round);
            },
            5s));
        ASSERT_TRUE(waitForLogins(round));
    }
    quietWindow(300ms);  // no further login
    EXPECT_EQ(loginsAt(gate), 3u);
    for (const auto& f : gate.frames.snapshot()) {
        if (!isLogin(f)) continue;
        GateMessage::LoginRequest req;
        ASSERT_TRUE(req.ParseFromString(f.body));
        EXPECT_EQ(req.username(), "alice");
        EXPECT_EQ(req.password(), util::getmd5("s3cret pass"));
    }
}

TEST_F(ClientMgrTest, CountersFollowTheGateLinkAndItsLogins) {
    client_stats& stats = Singleton<client_stats>::instance();
    const client_stats::Snapshot before = stats.snapshot();
    auto mgr = makeMgr();
    // The state stays at connecting until a login succeeds; NoticeLogin has not been called yet.
    EXPECT_EQ(stats.loginState(), client_stats::LoginState::connecting);
    loginOk(*mgr);
    EXPECT_TRUE(stats.snapshot().gateLinkUp);
    EXPECT_EQ(stats.loginState(), client_stats::LoginState::logged_in);

    gate.dropLink();
    ASSERT_TRUE(waitForLogins(2));
    client_stats::Snapshot after = stats.snapshot();
    EXPECT_EQ(after.logins, before.logins + 1);
    // A login after a lost link counts as a re-login and leaves the first-login counter alone, so
    // the two logins raise each counter by one.
    EXPECT_EQ(after.relogins, before.relogins + 1);
    EXPECT_EQ(after.reconnects, before.reconnects + 1);
    EXPECT_EQ(after.login, client_stats::LoginState::logged_in);

    mgr->stop();
    // Two closed links are expected: the one the gate dropped and the one stop() closes.
    EXPECT_TRUE(gate.closedLinks.waitForCount(2, 5s));
    mgr.reset();
    after = stats.snapshot();
    EXPECT_FALSE(after.gateLinkUp);
    EXPECT_EQ(after.login, client_stats::LoginState::stopped);
}

TEST_F(ClientMgrTest, StatsLineEveryIntervalUntilStopped) {
    client_mgr_options options;
    options.stats_interval = 100ms;
    auto mgr = std::make_unique<client_mgr>(gate.address(), gate.port(), fastTimings(), options);
    // Asking for three lines, about 300 ms at this interval, proves that the line repeats and is
    // not written just once.
    ASSERT_TRUE(log.waitFor("[]:stats| gate=", 5s, 3));
    EXPECT_TRUE(log.contains("| ports="));
    mgr.reset();
    const size_t lines = log.count("]:stats|");
    // This covers three intervals, so a timer still running would add about three lines, more than
    // the one allowed below.
    quietWindow(350ms);
    // At most the line that was being written as the client went.
    EXPECT_LE(log.count("]:stats|"), lines + 1) << "lines after the client is gone";
}

TEST_F(ClientMgrTest, NoLoginOnConnectBeforeFirstSuccess) {
    const std::uint64_t reconnects = figures().reconnects;
    auto mgr = makeMgr();
    ASSERT_TRUE(gate.accepted.waitForCount(1, 5s));
    gate.dropLink();
    ASSERT_TRUE(gate.accepted.waitForCount(2, 5s));
    ASSERT_TRUE(waitUntil([&] { return figures().reconnects > reconnects; }, 5s));
    EXPECT_EQ(loginsAt(gate), 0u);
}

TEST_F(ClientMgrTest, RefusedReloginStopsOrRetries) {
    struct Case {
        unsigned code;
        bool keepsTrying;
    };
    // Results 3 and 49 on a re-login end the reconnecting; 50 leaves the client trying.
    const Case cases[] = {{3, false}, {49, false}, {50, true}};
    size_t successes = 0;  // the log capture spans every case
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // A fresh peer for each case starts the accepted count at zero, so the link numbers below
        // hold in every round.
        GatePeer peer;
        peer.autoAnswer(gatecmd::LOGIN, loginAnswer(0, "welcome"));
        StdoutCapture out;
        auto mgr = std::make_unique<client_mgr>(peer.address(), peer.port(), fastTimings());
        mgr->NoticeLogin(true, "alice", "pw", RPCConnectionPtr());
        ASSERT_TRUE(peer.frames.waitUntil(
            [](const std::vector<GateFrame>& v) { return !v.empty(); }, 5s));
        // logins() counts from the start of the test, not of the case, and each case adds one
        // success, so the third case waits for 3.
        ASSERT_TRUE(waitForLogins(++successes));

        // The refusal replaces the good answer before the link drops; the other way round, the
        // re-login could still be accepted.
        peer.autoAnswer(gatecmd::LOGIN, loginAnswer(c.code, "no longer valid"));
        peer.dropLink();
        // Link 1 carried the good login and links 2 and 3 were refused, so a fourth link shows
        // that the client goes on after more than one refusal.
        if (c.keepsTrying) {
            // The refused link is dropped and the client logs in again on the next one.
            ASSERT_TRUE(peer.accepted.waitForCount(4, 5s));
            mgr->stop();
            mgr.reset();
            EXPECT_EQ(out.take().find("username or pwd is wrong"), std::string::npos);
        } else {
            ASSERT_TRUE(peer.accepted.waitForCount(2, 5s));
            ASSERT_TRUE(waitUntil(
                [] { return figures().login == client_stats::LoginState::stopped; }, 5s))
                << "the refused re-login did not stop the client";
            quietWindow(500ms);
            EXPECT_EQ(peer.accepted.size(), 2u) << "no reconnect after a refused re-login";
            int status = -1;
            // A refused re-login stops the link without asking for an exit, unlike a refused first
            // login, which FirstLoginFailureEndsTheProcess covers.
            EXPECT_FALSE(mgr->exitRequested(status)) << "the process keeps running";
            mgr.reset();
            EXPECT_NE(out.take().find("username or pwd is wrong, exit."), std::string::npos);
        }
    }
}

// With the back-off on, a link that stayed logged in long enough is retried after the
// first delay when it is lost; re-logins the gate refuses for now (50 or more), one
// link after another, are retried ever more slowly instead of every delay.
TEST_F(ClientMgrTest, BackoffStartsOverAfterALoginThatLastedAndSlowsRefusedRelogins) {
    RPCTimings timings = fastTimings();
    timings.reconnectBackoff = true;
    timings.reconnectDelay = 50ms;
    timings.reconnectLongest = 2s;
    timings.reconnectSettled = 300ms;
    StdoutCapture out;
    auto mgr = std::make_unique<client_mgr>(gate.address(), gate.port(), timings);
    loginOk(*mgr);
    // Links lost right after their login: the count grows (windows up to 2 s).
    for (std::uint64_t n = 2; n <= 7; ++n) {
        gate.dropLink();
        ASSERT_TRUE(waitForLogins(n)) << "login " << n;
    }
    quietWindow(400ms);  // logged in for longer than the settled time
    const auto dropped = std::chrono::steady_clock::now();
    gate.dropLink();
    ASSERT_TRUE(waitForLogins(8));
    // The first delay again; without the reset anything up to 2 s.
    const auto relogin = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - dropped);
    EXPECT_GE(relogin.count(), 45);
    EXPECT_LE(relogin.count(), 300);

    gate.autoAnswer(gatecmd::LOGIN, loginAnswer(60, "busy"));
    ASSERT_TRUE(gate.accepted.waitForCount(8, 5s));
    const size_t before = loginsAt(gate);
    gate.dropLink();
    // Every 50 ms plus a round trip without the back-off: some 40 attempts in 3 s.
    // With it the windows grow 100, 200, 400 ms ... 2 s: about 8.
    quietWindow(3s);
    const size_t refused = loginsAt(gate) - before;
    EXPECT_GE(refused, 2u);
    EXPECT_LE(refused, 20u);
    mgr->stop();
    mgr.reset();
}

TEST_F(ClientMgrTest, FirstLoginFailureEndsTheProcess) {
    {
        gate.autoAnswer(gatecmd::LOGIN, loginAnswer(3, "unknown user"));
        StdoutCapture out;
        auto mgr = makeMgr();
        mgr->NoticeLogin(true, "mallory", "pw", RPCConnectionPtr());
        int status = -1;
        waitUntil([&] { return mgr->exitRequested(status); });
        EXPECT_EQ(status, client_mgr::kExitCredentialsRefused);
        quietWindow(300ms);
        EXPECT_EQ(gate.accepted.size(), 1u) << "the link is stopped for good";
        mgr.reset();
        EXPECT_NE(out.take().find("login failed| msg=unknown user\n"), std::string::npos);
    }
    {
        StdoutCapture out;
        const ClosedPort unreachable;  // refuses every connect while the test runs
        client_mgr mgr("127.0.0.1", unreachable.port(), fastTimings());
        mgr.NoticeLogin(true, "alice", "pw", RPCConnectionPtr());
        int status = -1;
        waitUntil([&] { return mgr.exitRequested(status); });
        EXPECT_EQ(status, client_mgr::kExitGateUnreached);
        EXPECT_NE(out.take().find("login failed| msg=login failed, neterror.\n"), std::string::npos);
    }
}

TEST_F(ClientMgrTest, LogoutNoticeStopsReconnectingAndPushIsShown) {
    StdoutCapture out;
    auto mgr = makeMgr();
    loginOk(*mgr);

    GateMessage::PushMessageRequest push;
    push.set_message("hi");
    push.set_username("bob");
    push.set_transid("t-push");
    gate.sendEvent(gatecmd::PUSH_MESSAGE, push);
    // Terminal controls from the gate are shown, not obeyed.
    push.set_message("\x1b[2J\r\nlogin successful.");
    push.set_transid("t-esc");
    gate.sendEvent(gatecmd::PUSH_MESSAGE, push);

    // The link handles frames in order: once the notice has closed it, the pushes
    // before it have been shown.
    GateMessage::NoticeLogoutRequest logout;
    logout.set_description("maintenance");
    logout.set_transid("t-out");
    gate.sendEvent(gatecmd::NOTICE_LOGOUT, logout);
    ASSERT_TRUE(gate.closedLinks.waitForCount(1, 5s));
    quietWindow(500ms);
    EXPECT_EQ(gate.accepted.size(), 1u) << "no reconnect after a forced logout";
    EXPECT_EQ(mgr->logoutReason(), "forced out by the gate: maintenance");
    for (const auto& f : gate.frames.snapshot()) EXPECT_FALSE(f.isResponse) << "notices are not answered";

    mgr.reset();
    const std::string text = out.take();
    EXPECT_NE(text.find("bob: hi \n"), std::string::npos);
    EXPECT_NE(text.find("bob: \\x1b[2J\\x0d\\x0alogin successful. \n"), std::string::npos) << text;
    EXPECT_NE(text.find("force to logout by server| des=maintenance|\n"), std::string::npos);
}

// The lines an operator reads about the logins and the gate's notices, each one after
// the one before it: the wording is what is tested here, and only here.
TEST_F(ClientMgrTest, LogLines) {
    const auto logInOk = [](GatePeer& peer, client_mgr& mgr) {
        peer.autoAnswer(gatecmd::LOGIN, loginAnswer(0, "welcome"));
        const std::uint64_t before = figures().logins;
        mgr.NoticeLogin(true, "alice", "pw", RPCConnectionPtr());
        ASSERT_TRUE(waitUntil([&] { return figures().logins > before; }, 5s));
    };
    const std::string loggedIn = "[]:OnLoginResp| relayip=127.0.0.1| relayport=7000| msg=ok|";
    struct Case {
        const char* name;
        std::function<void(GatePeer&, client_mgr&)> run;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"a login, a push and a forced logout",
         [&](GatePeer& peer, client_mgr& mgr) {
             logInOk(peer, mgr);
             GateMessage::PushMessageRequest push;
             push.set_message("hi");
             push.set_username("bob");
             push.set_transid("t-push");
             peer.sendEvent(gatecmd::PUSH_MESSAGE, push);
             GateMessage::NoticeLogoutRequest logout;
             logout.set_description("maintenance");
             logout.set_transid("t-out");
             peer.sendEvent(gatecmd::NOTICE_LOGOUT, logout);
             ASSERT_TRUE(peer.closedLinks.waitForCount(1, 5s));
         },
         {loggedIn, "[]:login successful| msg=client in running...|",
          "[t-push]:OnPushMessage| username=bob| message=hi|",
          "[t-out]:OnLogoutNotice| des=maintenance|"}},
        {"a refused first login",
         [](GatePeer& peer, client_mgr& mgr) {
             peer.autoAnswer(gatecmd::LOGIN, loginAnswer(3, "unknown user"));
             mgr.NoticeLogin(true, "mallory", "pw", RPCConnectionPtr());
             int status = -1;
             ASSERT_TRUE(waitUntil([&] { return mgr.exitRequested(status); }, 5s));
         },
         {"]:login failed| user=mallory| des=unknown user|"}},
        {"a refused re-login",
         [&](GatePeer& peer, client_mgr& mgr) {
             logInOk(peer, mgr);
             peer.autoAnswer(gatecmd::LOGIN, loginAnswer(3, "no longer valid"));
             peer.dropLink();
             ASSERT_TRUE(waitUntil(
                 [] { return figures().login == client_stats::LoginState::stopped; }, 5s));
         },
         {loggedIn, "]:OnLoginResp| des=no longer valid| msg=username or pwd is wrong, exit|"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GatePeer peer;
        StdoutCapture out;
        const std::size_t from = log.text().size();
        auto mgr = std::make_unique<client_mgr>(peer.address(), peer.port(), fastTimings());
        c.run(peer, *mgr);
        EXPECT_TRUE(waitUntil([&] { return client_test::linesInOrder(log.text(), from, c.lines); },
                              5s))
            << log.text().substr(from);
        mgr->stop();
        mgr.reset();
    }
}

// Standard output turned into a full pipe that nobody reads, for the life of the
// object; afterwards it is restored and the pipe drained until the process's
// writer has caught up. Nothing may print to the test's own output meanwhile.
class UnreadStdout {
public:
    UnreadStdout() {
        // Text still in the stdio buffer must go to the real output now, or it would later be
        // flushed into the pipe.
        std::fflush(stdout);
        saved = ::dup(STDOUT_FILENO);
        if (::pipe(fds) != 0) return;
        ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
        const std::string block(4096, 'f');
        // The pipe is non-blocking during the fill, so a full pipe makes write() fail and ends the
        // loop. Blocking mode is then restored, so that a later writer hangs as it would on a
        // stalled reader instead of getting an error.
        while (::write(fds[1], block.data(), block.size()) > 0) {
        }
        ::fcntl(fds[1], F_SETFL, 0);
        ::dup2(fds[1], STDOUT_FILENO);
    }
    ~UnreadStdout() {
        ::dup2(saved, STDOUT_FILENO);
        ::close(saved);
        ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
        char buf[8192];
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        // A write that began on the pipe stays blocked there even after descriptor 1 is restored,
        // so reading must continue to release it. Each pass empties the pipe and gives the writer
        // 20 ms to finish. The read end is closed last, because writing to a pipe without a reader
        // raises SIGPIPE.
        while (std::chrono::steady_clock::now() < deadline) {
            while (::read(fds[0], buf, sizeof(buf)) > 0) {
            }
            if (terminal_writer::instance().flush(20ms)) break;
        }
        ::close(fds[0]);
        ::close(fds[1]);
    }

private:
    int saved = -1;
    int fds[2] = {-1, -1};
};

// Status texts wait for a reader without holding up the gate link: requests keep
// being answered while standard output is not read.
TEST_F(ClientMgrTest, GateLinkAnswersWhileStdoutIsNotRead) {
    auto mgr = makeMgr();
    // Results are kept in flags and checked after the block, since a failure message printed while
    // standard output is stuck would hang the test itself.
    bool loggedIn = false;
    bool answered = false;
    {
        UnreadStdout stuck;
        gate.autoAnswer(gatecmd::LOGIN, loginAnswer(0, "welcome"));
        mgr->NoticeLogin(true, "alice", "pw", RPCConnectionPtr());
        loggedIn = waitForLogins(1);
        GateMessage::PushMessageRequest push;
        push.set_username("bob");
        push.set_message(std::string(1000, 'm'));
        // Twenty pushes of 1000 characters queue at least 20000 bytes of text for an output that
        // takes none.
        for (int i = 0; i < 20; ++i) gate.sendEvent(gatecmd::PUSH_MESSAGE, push);
        const uint32_t unknownCmd = 0x7777;
        // Pushes get no answer, but an unknown command does. Sent after them and matched by its
        // sequence number, it shows that the client still reads and replies.
        const uint32_t seq = gate.sendEvent(unknownCmd, push);
        answered = gate.waitForFrame(
            [&](const GateFrame& f) { return f.isResponse && f.cmd == unknownCmd && f.seq == seq; },
            5s);
    }
    EXPECT_TRUE(loggedIn);
    EXPECT_TRUE(answered) << "the gate link stalled on standard output";
    mgr->stop();
}

// A local program connected to a mapped port; reports whether the client closed it
// within the given time.
bool closedByClient(int port, std::chrono::milliseconds within) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    pollfd p{s.native_handle(), POLLIN, 0};
    // The end of a stream also counts as readable, so poll() wakes on a close; a timeout or an
    // error is reported as not closed.
    if (::poll(&p, 1, static_cast<int>(within.count())) <= 0) return false;
    char c;
    const ssize_t r = ::recv(s.native_handle(), &c, 1, 0);
    // Zero bytes is an orderly close and ECONNRESET an abrupt one; both count. Receiving a byte
    // means the connection is still in use.
    return r == 0 || (r < 0 && errno == ECONNRESET);
}

TEST_F(ClientMgrTest, AcceptedConnectionsWithoutAFlagAreClosed) {
    auto mgr = makeMgr();
    loginOk(*mgr);
    local_relay_mgr& relays = Singleton<local_relay_mgr>::instance();
    const int port = portForTheClient();
    ASSERT_TRUE(relays.startListen(port, "alice", "127.0.0.1", 7000, "127.0.0.1", 22));

    struct Case {
        const char* name;
        unsigned retsult;
        const char* flag;
    };
    // Either fault alone is enough: a non-zero result with a flag present, or a zero result with
    // an empty flag. Both raise flagsRefused by one.
    const Case cases[] = {{"refused", 5, "F"}, {"empty flag", 0, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GateMessage::StartConnResponse resp;
        resp.set_retsult(c.retsult);
        resp.set_connflag(c.flag);
        resp.set_description("refused by test");
        gate.autoAnswer(gatecmd::START_CONN, resp);
        const std::uint64_t refused = figures().flagsRefused;
        EXPECT_TRUE(closedByClient(port, 5000ms));
        EXPECT_TRUE(waitUntil([&] { return figures().flagsRefused == refused + 1; }, 2s));
    }

    // The request carries the connection's id, the mapping's target and the relay of
    // the login.
    GateFrame frame;
    ASSERT_TRUE(gate.waitForFrame(
        [](const GateFrame& f) { return f.cmd == gatecmd::START_CONN && !f.isResponse; }, 1s,
        &frame));
    GateMessage::StartConnRequest req;
    ASSERT_TRUE(req.ParseFromString(frame.body));
    EXPECT_EQ(req.transid().size(), 21u);
    EXPECT_EQ(req.transid().substr(0, 4), "000f");
    EXPECT_EQ(req.username(), "alice");
    EXPECT_EQ(req.localip(), "127.0.0.1");
    EXPECT_EQ(req.localport(), 22u);
    EXPECT_EQ(req.relayip(), "127.0.0.1");
    EXPECT_EQ(req.relayport(), 7000u);

    // A link lost while the request is pending completes it with the link's reason.
    gate.onRequest(gatecmd::START_CONN, [](GatePeer& g, const GateFrame&) { g.dropLink(); });
    // A request that ends without an answer has its own counter, separate from flagsRefused, which
    // counts answers that gave no usable flag.
    const std::uint64_t failed = figures().flagRequestsFailed;
    EXPECT_TRUE(closedByClient(port, 5000ms));
    EXPECT_TRUE(waitUntil([&] { return figures().flagRequestsFailed == failed + 1; }, 2s));

    // While the link is down, a new connection is closed at once without a request.
    ASSERT_TRUE(waitForLogins(2));
    mgr->stop();
    ASSERT_TRUE(gate.closedLinks.waitForCount(2, 5s));
    // Read once the gate has seen the link close, so no late frame can change it; an equal count
    // afterwards proves that no request was sent.
    const size_t before = gate.frames.size();
    const std::uint64_t unasked = figures().flagRequestsFailed;
    EXPECT_TRUE(closedByClient(port, 5000ms));
    EXPECT_TRUE(waitUntil([&] { return figures().flagRequestsFailed == unasked + 1; }, 2s));
    EXPECT_EQ(gate.frames.size(), before);
    // The mapping belongs to a process-wide singleton, not to the fixture, so the test removes it
    // itself.
    relays.stopListen(port, "alice");
}

}  // namespace
