#include "dev_gate.h"

#include <atomic>
#include <cctype>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "rpc/RPCInvokerBase.h"
#include "closed_port.h"
#include "echo_server.h"
#include "dev_relay.h"
#include "gate_client_service.h"
#include "test_pki.h"
#include "tls/tls_client_context.h"
#include "test_socket.h"
#include "gatemessage.pb.h"
#include "rpc/msg_header.h"
#include "event_lines.h"
#include "sync_list.h"
#include "process/util.h"

namespace {

using client_test::sawEvent;
using client_test::sawText;
using std::chrono::milliseconds;

// Command numbers for the frame header. The client sends kLogin and kStartConn and gets responses
// under the same number; the gate sends the other three on its own.
const uint32_t kLogin = 185398537;
const uint32_t kStartConn = 312046722;
const uint32_t kPush = 380950021;
const uint32_t kNoticeLogout = 420797022;
const uint32_t kListen = 635103678;

// One message in either direction. The body stays raw bytes, since its protobuf type depends on
// cmd() and on whether the frame is a response.
struct Frame {
    _MsgHeader header{};
    std::string body;
    uint32_t cmd() const { return HeaderCommand(header); }
    bool isResponse() const { return HeaderIsResponse(header); }
};

// The client's side of a gate link, frame by frame.
class FrameClient {
public:
    explicit FrameClient(unsigned short port) : sock(port) {}

    // Sends a request without waiting for its answer and returns the sequence number it used,
    // which the caller hands to expectResponse. Partial serialization skips protobuf's check for
    // required fields, so an incomplete request can be sent too.
    uint32_t call(uint32_t cmd, const google::protobuf::MessageLite& msg) {
        std::string body;
        msg.SerializePartialToString(&body);
        sendFrame(MakeHeader(static_cast<uint32_t>(body.size()), cmd, false, seq, 0), body);
        return seq++;
    }
    // The header goes out as given and is not checked against the body.
    // BadFramesCloseOnlyTheirLink relies on this to announce a length for which no body follows.
    void sendFrame(const _MsgHeader& h, const std::string& body) {
        unsigned char wire[MSG_HEADER_LEN];
        EncodeWireHeader(h, wire);
        sock.send(std::string(reinterpret_cast<char*>(wire), MSG_HEADER_LEN) + body);
    }
    // False when no whole frame arrives within the time-out.
    bool read(Frame& f, milliseconds timeout = milliseconds(3000)) {
        // Header and body each get the full time-out, so one call can take about twice the given
        // time. A short read counts as no frame, whatever bytes had already come in.
        const std::string head = sock.read(MSG_HEADER_LEN, timeout);
        if (head.size() != MSG_HEADER_LEN) return false;
        f.header = DecodeWireHeader(reinterpret_cast<const unsigned char*>(head.data()));
        f.body = sock.read(f.header.dataLen, timeout);
        return f.body.size() == f.header.dataLen;
    }
    // Fails the test unless the next frame is a response to seq; parses it into msg.
    template <class M>
    void expectResponse(uint32_t cmd, uint32_t seq, M& msg) {
        // The next frame has to be the answer, so unread orders or notices on the link make this
        // fail. A fatal assertion leaves only this helper: the caller goes on with msg not filled
        // in. The header's result stays 0 even for a refused login or tunnel, because such
        // refusals travel in the body's retsult.
        Frame f;
        ASSERT_TRUE(read(f)) << "no response to cmd " << cmd;
        ASSERT_TRUE(f.isResponse());
        ASSERT_EQ(f.cmd(), cmd);
        ASSERT_EQ(f.header.seqNo, seq);
        ASSERT_EQ(f.header.result, 0);
        ASSERT_TRUE(msg.ParseFromString(f.body));
    }
    // A request the gate does not know, answered at once with result 8: whatever
    // the gate sent before that answer arrives first.
    std::vector<Frame> framesUntilSentinel() {
        std::vector<Frame> before;
        // The sentinel draws from the same counter as call(), so its number is new on this link
        // and the answer to an earlier sentinel cannot be mistaken for it.
        const uint32_t s = seq++;
        sendFrame(MakeHeader(0, 4242, false, s, 0), "");
        Frame f;
        while (read(f)) {
            if (f.isResponse() && f.cmd() == 4242 && f.header.seqNo == s) return before;
            before.push_back(f);
        }
        // Marks the test as failed but still returns the frames read so far, so the caller's own
        // checks run and show what did arrive.
        ADD_FAILURE() << "the gate never answered the sentinel request";
        return before;
    }

    TestSocket sock;
    // Next number for requests from this side. The gate counts its own requests separately from 0,
    // so the same number can occur in both directions and only the response bit tells them apart.
    uint32_t seq = 0;
};

// 64 letters or digits, "==", 9 letters or digits, "==".
bool hasFlagShape(const std::string& flag) {
    // The length is checked first because compare() throws when its start lies beyond the end of
    // the string. The parts add up as 64 + 2 + 9 + 2 = 77, which puts the second "==" at offset
    // 75.
    if (flag.size() != 77 || flag.compare(64, 2, "==") != 0 || flag.compare(75, 2, "==") != 0) {
        return false;
    }
    for (std::size_t i = 0; i < 75; ++i) {
        // Jumps over the first "==" at offsets 64 and 65; the loop ends at 75, before the second
        // one.
        if (i == 64) i = 66;
        // The cast matters because isalnum is undefined for negative values, which a plain char
        // can hold.
        if (!std::isalnum(static_cast<unsigned char>(flag[i]))) return false;
    }
    return true;
}

// A gate and a relay on ephemeral loopback ports. User demo maps 8080 to an echo
// server and 8081 to a port where nothing listens.
class DevGateTest : public ::testing::Test {
protected:
    // The relay has to start first: it listens on port 0, so the port the gate needs in its
    // options is known only afterwards. If a start fails, the test body is skipped but TearDown
    // still runs, with gate possibly null.
    void SetUp() override {
        dev_relay::options ropts;
        ropts.listen_port = 0;
        // This and the tunnel set-up time-out below stay under the 3000 ms that reads and event
        // waits use by default, leaving room for a time-out to be noticed within one wait.
        ropts.pair_timeout = milliseconds(2000);
        // The prefix keeps relay lines apart from gate lines in the shared list, as sawEvent
        // compares from the start of a line.
        relay.reset(new dev_relay(ropts, [this](const std::string& l) { events.push("relay: " + l); }));
        std::string error;
        ASSERT_TRUE(relay->start(error)) << error;

        deadPort = dead.port();
        dev_gate::options opts;
        opts.listen_port = 0;
        opts.relay_ip = "127.0.0.1";
        opts.relay_port = relay->endpoint().port();
        opts.tunnel_setup_timeout = milliseconds(2000);
        dev_gate::user demo;
        demo.password_md5 = util::getmd5("demo-password");
        demo.maps.push_back({8080, "127.0.0.1", echo.port()});
        demo.maps.push_back({8081, "127.0.0.1", deadPort});
        opts.users["demo"] = demo;
        gate.reset(new dev_gate(opts, [this](const std::string& l) { events.push(l); }));
        ASSERT_TRUE(gate->start(error)) << error;
    }
    // Both servers are destroyed before the list is read, so lines logged during shutdown are
    // covered as well. After every test of this fixture, no line may contain the password digest.
    void TearDown() override {
        gate.reset();
        relay.reset();
        for (const auto& line : events.snapshot()) {
            EXPECT_EQ(line.find(util::getmd5("demo-password")), std::string::npos) << line;
        }
    }

    unsigned short gatePort() const { return gate->endpoint().port(); }

    // The password travels as its md5 digest, the form in which the gate's options hold it. Client
    // type 2 is the one that gets in; type 1 is refused with code 2.
    static GateMessage::LoginRequest loginRequest(const std::string& user, const std::string& pwd,
                                                  uint32_t clienttype = 2) {
        GateMessage::LoginRequest req;
        req.set_clienttype(clienttype);
        req.set_username(user);
        req.set_password(util::getmd5(pwd));
        return req;
    }

    // Logs demo in and reads the response and its two listen orders.
    void login(FrameClient& c) {
        // The two reads match the two maps set up for demo, and a further map there needs a
        // further read here. Without them the next expectResponse would meet a listen order
        // instead of its answer.
        const uint32_t seq = c.call(kLogin, loginRequest("demo", "demo-password"));
        GateMessage::LoginResponse resp;
        c.expectResponse(kLogin, seq, resp);
        ASSERT_EQ(resp.retsult(), 0u);
        Frame order;
        ASSERT_TRUE(c.read(order));
        ASSERT_TRUE(c.read(order));
    }

    // Needs a link with no unread frames. The transid is fixed so that tests can look for it in
    // the event lines. If the exchange fails, the returned message may be empty, with the failure
    // already recorded.
    GateMessage::StartConnResponse startConn(FrameClient& c, unsigned localport) {
        GateMessage::StartConnRequest req;
        req.set_transid("000f0000000100a-00000");
        req.set_username("demo");
        req.set_localip("127.0.0.1");
        req.set_localport(localport);
        req.set_relayip("127.0.0.1");
        req.set_relayport(relay->endpoint().port());
        const uint32_t seq = c.call(kStartConn, req);
        GateMessage::StartConnResponse resp;
        c.expectResponse(kStartConn, seq, resp);
        return resp;
    }



    EchoServer echo;
    ClosedPort dead;  // refuses every connect while the test runs
    unsigned short deadPort = 0;
    // Declared before relay and gate so that it is destroyed after them: their log callbacks push
    // into it.
    SyncList<std::string> events;
    std::unique_ptr<dev_relay> relay;
    std::unique_ptr<dev_gate> gate;
};

TEST_F(DevGateTest, GoodLoginIsWelcomedThenGetsTheListenOrders) {
    FrameClient c(gatePort());
    const uint32_t seq = c.call(kLogin, loginRequest("demo", "demo-password"));
    GateMessage::LoginResponse resp;
    c.expectResponse(kLogin, seq, resp);
    EXPECT_EQ(resp.retsult(), 0u);
    EXPECT_EQ(resp.description(), "welcome");
    EXPECT_EQ(resp.myip(), "127.0.0.1");
    EXPECT_EQ(resp.balance(), 0u);
    EXPECT_EQ(resp.relayip(), "127.0.0.1");
    EXPECT_EQ(resp.relayport(), relay->endpoint().port());

    const unsigned expected[2][2] = {{8080, echo.port()}, {8081, deadPort}};
    for (uint32_t i = 0; i < 2; ++i) {
        Frame f;
        ASSERT_TRUE(c.read(f));
        EXPECT_FALSE(f.isResponse());
        EXPECT_EQ(f.cmd(), kListen);
        EXPECT_EQ(f.header.seqNo, i);  // the gate numbers its own requests from 0
        GateMessage::NoticeClientListenRequest order;
        ASSERT_TRUE(order.ParseFromString(f.body));
        EXPECT_EQ(order.opttype(), 1u);
        EXPECT_EQ(order.publicport(), expected[i][0]);
        EXPECT_EQ(order.localip(), "127.0.0.1");
        EXPECT_EQ(order.localport(), expected[i][1]);
        EXPECT_EQ(order.username(), "demo");
        EXPECT_FALSE(order.transid().empty());
    }
    EXPECT_TRUE(sawEvent(events, "login ok user=demo"));
}

TEST_F(DevGateTest, RefusedLoginsGetTheirCodeAndNoOrders) {
    struct Case {
        const char* command;  // run before the login, or ""
        GateMessage::LoginRequest request;
        uint32_t retsult;
    };
    const std::vector<Case> cases = {
        {"", loginRequest("demo", "wrong"), 3},
        {"", loginRequest("nobody", "demo-password"), 3},
        {"", loginRequest("demo", "demo-password", 1), 2},
        {"refuse demo 50", loginRequest("demo", "demo-password"), 50},
        {"refuse demo 0", loginRequest("demo", "demo-password"), 0},
    };
    for (const Case& k : cases) {
        if (*k.command) {
            ASSERT_EQ(gate->execute(k.command), "ok refuse");
        }
        FrameClient c(gatePort());
        const uint32_t seq = c.call(kLogin, k.request);
        GateMessage::LoginResponse resp;
        c.expectResponse(kLogin, seq, resp);
        EXPECT_EQ(resp.retsult(), k.retsult) << k.request.username();
        if (k.retsult == 3) {
            EXPECT_EQ(resp.description(), "username or password is wrong");
        }
        EXPECT_EQ(c.framesUntilSentinel().size(), k.retsult == 0 ? 2u : 0u);
    }
    EXPECT_TRUE(sawEvent(events, "login refused user=nobody code=3"));
}

TEST_F(DevGateTest, IgnoresHeartbeatsAndAnswersUnknownRequestsWithResult8) {
    FrameClient c(gatePort());
    c.sendFrame(MakeHeader(0, 0, false, 0, 0), "");  // heartbeat
    c.sendFrame(MakeHeader(0, 0, true, 0, 0), "");   // heartbeat with the response bit
    // The three body bytes have to be consumed although the command is unknown. Sequence number 9
    // follows nothing sent before; the gate just returns it in its answer.
    c.sendFrame(MakeHeader(3, 77, false, 9, 0), "abc");
    Frame f;
    ASSERT_TRUE(c.read(f));  // the first frame back answers the unknown request
    EXPECT_TRUE(f.isResponse());
    EXPECT_EQ(f.cmd(), 77u);
    EXPECT_EQ(f.header.seqNo, 9u);
    EXPECT_EQ(f.header.result, 8);
    EXPECT_EQ(f.header.dataLen, 0u);
}

TEST_F(DevGateTest, GrantsAFlagAndCarriesTheTunnelThroughTheRelayToTheTarget) {
    FrameClient c(gatePort());
    login(c);
    const GateMessage::StartConnResponse resp = startConn(c, echo.port());
    ASSERT_EQ(resp.retsult(), 0u);
    const std::string flag = resp.connflag();
    EXPECT_TRUE(hasFlagShape(flag)) << "flag of " << flag.size() << " bytes";
    EXPECT_NE(startConn(c, echo.port()).connflag(), flag);  // fresh every time

    // The client's role: "b" with the granted flag.
    TestSocket b(relay->endpoint().port());
    ASSERT_TRUE(b.send("b" + flag));
    EXPECT_EQ(b.read(78), "b" + flag);
    ASSERT_TRUE(b.send("ping through the tunnel"));
    EXPECT_EQ(b.read(23), "ping through the tunnel");
    EXPECT_TRUE(sawEvent(events, "tunnel open transid=000f0000000100a-00000"));
    b.close();
    EXPECT_TRUE(sawEvent(events, "tunnel closed transid=000f0000000100a-00000 why=relay closed"));
    for (const auto& line : events.snapshot()) {
        EXPECT_EQ(line.find(flag), std::string::npos) << "flag in clear: " << line;
    }
}

TEST_F(DevGateTest, ClosesTheRelaySideWhenTheTargetRefuses) {
    FrameClient c(gatePort());
    login(c);
    const std::string flag = startConn(c, deadPort).connflag();
    ASSERT_EQ(flag.size(), 77u);
    TestSocket b(relay->endpoint().port());
    ASSERT_TRUE(b.send("b" + flag));
    EXPECT_EQ(b.read(78), "b" + flag);
    EXPECT_TRUE(b.waitClosed());
    EXPECT_TRUE(
        sawEvent(events, "tunnel failed transid=000f0000000100a-00000 step=target connect"));
}

TEST_F(DevGateTest, StartConnAnswersFollowTheModeAndTheUsersMappings) {
    struct Case {
        const char* command;
        unsigned localport;  // 0: the echo server, a mapped target
        uint32_t retsult;
        bool flag;
    };
    const std::vector<Case> cases = {
        {"startconn grant", 0, 0, true},
        {"startconn grant", 22, 4, false},  // not mapped for demo
        {"startconn refuse 5", 0, 5, false},
        {"startconn empty", 0, 0, false},
    };
    FrameClient c(gatePort());
    login(c);
    for (const Case& k : cases) {
        ASSERT_EQ(gate->execute(k.command), "ok startconn");
        const GateMessage::StartConnResponse resp = startConn(c, k.localport ? k.localport : echo.port());
        EXPECT_EQ(resp.retsult(), k.retsult) << k.command;
        EXPECT_EQ(resp.connflag().size(), k.flag ? 77u : 0u) << k.command;
    }

    // External far ends: flags a test can work out, still only for mapped targets.
    ASSERT_EQ(gate->execute("startconn external ext-"), "ok startconn");
    EXPECT_EQ(startConn(c, echo.port()).connflag(), "ext-0");
    EXPECT_EQ(startConn(c, 22).retsult(), 4u);
    EXPECT_EQ(startConn(c, echo.port()).connflag(), "ext-1");
    EXPECT_TRUE(sawEvent(events, "startconn external transid="));

    ASSERT_EQ(gate->execute("startconn silent"), "ok startconn");
    GateMessage::StartConnRequest req;
    req.set_localip("127.0.0.1");
    req.set_localport(echo.port());
    c.call(kStartConn, req);
    EXPECT_TRUE(c.framesUntilSentinel().empty());

    FrameClient anonymous(gatePort());  // not logged in
    ASSERT_EQ(gate->execute("startconn grant"), "ok startconn");
    GateMessage::StartConnResponse resp;
    anonymous.expectResponse(kStartConn, anonymous.call(kStartConn, req), resp);
    EXPECT_EQ(resp.retsult(), 2u);
}

TEST_F(DevGateTest, CommandsSendNoticesToTheUsersLinks) {
    FrameClient c(gatePort());
    login(c);
    EXPECT_EQ(gate->execute("push demo hello  there"), "ok push");
    EXPECT_EQ(gate->execute("logout demo maintenance"), "ok logout");
    EXPECT_EQ(gate->execute("listen demo 9000 127.0.0.1 22"), "ok listen");
    EXPECT_EQ(gate->execute("unlisten demo 8081"), "ok unlisten");
    EXPECT_EQ(gate->execute("order demo 7 8080"), "ok order");

    const std::vector<Frame> frames = c.framesUntilSentinel();
    ASSERT_EQ(frames.size(), 5u);
    GateMessage::PushMessageRequest push;
    ASSERT_EQ(frames[0].cmd(), kPush);
    ASSERT_TRUE(push.ParseFromString(frames[0].body));
    EXPECT_EQ(push.message(), "hello  there");
    EXPECT_EQ(push.username(), "demo");
    GateMessage::NoticeLogoutRequest logout;
    ASSERT_EQ(frames[1].cmd(), kNoticeLogout);
    ASSERT_TRUE(logout.ParseFromString(frames[1].body));
    EXPECT_EQ(logout.description(), "maintenance");
    const uint32_t orders[3][3] = {{1, 9000, 22}, {0, 8081, 0}, {7, 8080, 0}};
    for (int i = 0; i < 3; ++i) {
        GateMessage::NoticeClientListenRequest order;
        ASSERT_EQ(frames[2 + i].cmd(), kListen);
        ASSERT_TRUE(order.ParseFromString(frames[2 + i].body));
        EXPECT_EQ(order.opttype(), orders[i][0]);
        EXPECT_EQ(order.publicport(), orders[i][1]);
        EXPECT_EQ(order.localport(), orders[i][2]);
    }
    // The mapping orders decide what a StartConnRequest may reach.
    EXPECT_EQ(startConn(c, 22).retsult(), 0u);
    EXPECT_EQ(startConn(c, deadPort).retsult(), 4u);

    EXPECT_EQ(gate->execute("push nobody hi"), "error no link for user nobody");
    EXPECT_EQ(gate->execute("listen demo 9000 localhost 22").compare(0, 12, "error usage:"), 0);
    EXPECT_EQ(gate->execute("fly away").compare(0, 21, "error unknown command"), 0);
    EXPECT_EQ(gate->execute(""), "");
    EXPECT_EQ(gate->execute("drop"), "ok drop");
    EXPECT_TRUE(c.sock.waitClosed());
    EXPECT_TRUE(sawEvent(events, "link closed id=1 why=dropped by command"));
}

TEST_F(DevGateTest, BadFramesCloseOnlyTheirLink) {
    struct Case {
        _MsgHeader header;
        std::string body;
        const char* why;
    };
    const std::vector<Case> cases = {
        {MakeHeader(MAX_CLIENT_PACK_LEN, kLogin, false, 0, 0), "", "frame too long len=4194304"},
        {MakeHeader(3, kLogin, false, 0, 0), "\xff\xff\xff", "LoginRequest does not parse"},
        {MakeHeader(2, kStartConn, false, 0, 0), "\x0a\x05", "StartConnRequest does not parse"},
    };
    for (const Case& k : cases) {
        FrameClient bad(gatePort());
        bad.sendFrame(k.header, k.body);
        EXPECT_TRUE(bad.sock.waitClosed()) << k.why;
        EXPECT_TRUE(sawText(events, std::string("why=") + k.why)) << k.why;
    }
    FrameClient good(gatePort());
    login(good);
}

TEST(DevGateOptions, LoadsGateAndUsersAndRefusesBadValues) {
    char path[] = "/tmp/devgate-test-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    const auto write = [&](const std::string& text) { std::ofstream(path) << text; };

    const std::string md5 = util::getmd5("demo-password");
    write("[gate]\nlisten_ip=127.0.0.1\nlisten_port=0   ; ephemeral\nrelay_ip=127.0.0.2\n"
          "relay_name=relay.test\nrelay_port=7100\ntls_cert_file=/etc/g.pem\ntls_key_file=/etc/g.key\n"
          "tls_client_ca_file=/etc/ca.pem\n[user.demo]   ; a user\npassword_md5=" + md5 +
          "\nmap10=9010 10.0.0.1 22\nmap2=9002 127.0.0.1 80\nmap1=9001 ::1 8000 ; c\n");
    dev_gate::options opts;
    std::string error;
    ASSERT_TRUE(dev_gate::loadOptions(path, opts, error)) << error;
    EXPECT_EQ(opts.listen_port, 0);
    EXPECT_EQ(opts.relay_ip, "127.0.0.2");
    EXPECT_EQ(opts.relay_name, "relay.test");
    EXPECT_EQ(opts.relay_port, 7100u);
    EXPECT_EQ(opts.tls_cert_file, "/etc/g.pem");
    EXPECT_EQ(opts.tls_key_file, "/etc/g.key");
    EXPECT_EQ(opts.tls_client_ca_file, "/etc/ca.pem");
    ASSERT_EQ(opts.users.count("demo"), 1u);
    const dev_gate::user& demo = opts.users["demo"];
    EXPECT_EQ(demo.password_md5, md5);
    ASSERT_EQ(demo.maps.size(), 3u);  // in the order of their numbers
    EXPECT_EQ(demo.maps[0].publicport, 9001u);
    EXPECT_EQ(demo.maps[0].localip, "::1");
    EXPECT_EQ(demo.maps[1].publicport, 9002u);
    EXPECT_EQ(demo.maps[2].localport, 22u);

    const std::string gate = "[gate]\nrelay_port=7000\n";
    for (const std::string& bad :
         {gate + "[user.x]\npassword_md5=demo-password\n",
          gate + "[user.x]\npassword_md5=" + md5 + "\nmap1=8080 127.0.0.1\n",
          gate + "[user.x]\npassword_md5=" + md5 + "\nmap1=8080 example.org 80\n",
          gate + "[user.x]\nmap1=8080 127.0.0.1 80\n",
          gate + "[user.x]\npassword_md5=" + md5 + "\npassword=demo-password\n",
          std::string("[gate]\nrelay_ip=relay.example\n"), std::string("[user.x]\na=1\n"),
          gate + "relay_name=relay example\n",
          gate + "tls_cert_file=g.pem\n", gate + "tls_key_file=g.key\n",
          gate + "tls_client_ca_file=ca.pem\n"}) {
        write(bad);
        dev_gate::options o;
        EXPECT_FALSE(dev_gate::loadOptions(path, o, error)) << bad;
        EXPECT_FALSE(error.empty());
    }
    unlink(path);

    // The shipped example loads, and its demo password is the one the demo uses.
    dev_gate::options example;
    ASSERT_TRUE(dev_gate::loadOptions(CLIENT_SOURCE_DIR "/devkit/devgate.ini.example", example, error))
        << error;
    EXPECT_EQ(example.users["demo"].password_md5, util::getmd5("demo-password"));
    EXPECT_EQ(example.users["demo"].maps.size(), 1u);
    EXPECT_TRUE(example.tls_cert_file.empty());
}

// devgate in TLS mode: the client's gate link (with TLS settings as client.conf gives
// them) logs in and receives its listen orders; with client certificates demanded,
// only a client that has one gets that far.
TEST(DevGateTls, ClientLogsInOverTlsAndGetsItsOrders) {
    test_pki pki;
    const test_pki::issued server = pki.issueServer();
    test_pki::request r;
    r.commonName = "client";
    r.client = true;
    const test_pki::issued client = pki.issue(r);

    // A case passes when the client logs in and receives its order. Only the last one, where a
    // certificate is demanded and none is presented, has to fail.
    const struct {
        const char* name;
        bool demandClientCertificate;
        bool presentCertificate;
        bool passes;
    } cases[] = {
        {"server certificate only", false, false, true},
        {"mutual", true, true, true},
        {"mutual, client without certificate", true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SyncList<std::string> events;
        dev_gate::options opts;
        opts.listen_port = 0;
        opts.tls_cert_file = server.cert;
        opts.tls_key_file = server.key;
        // Naming a CA file for clients is what makes the gate demand a certificate from them;
        // there is no separate switch.
        if (c.demandClientCertificate) opts.tls_client_ca_file = pki.caFile();
        dev_gate::user demo;
        demo.password_md5 = util::getmd5("demo-password");
        demo.maps.push_back({8080, "127.0.0.1", 8000});
        opts.users["demo"] = demo;
        dev_gate gate(opts, [&events](const std::string& l) { events.push(l); });
        std::string error;
        ASSERT_TRUE(gate.start(error)) << error;

        tls_settings tls;
        tls.enabled = true;
        tls.ca_file = pki.caFile();
        tls.server_name = "gate.test";
        if (c.presentCertificate) {
            tls.cert_file = client.cert;
            tls.key_file = client.key;
        }
        // Short delays let the failing case get through at least two connection attempts within
        // its 5000 ms wait.
        RPCTimings timings;
        timings.tick = milliseconds(100);
        timings.reconnectDelay = milliseconds(100);
        // Both lists are declared outside the inner block so that they outlive the link, whose
        // callbacks hold references to them.
        SyncList<int> orders;
        SyncList<int> logins;
        {
            RPCInvokerBase<GateClientService> link("127.0.0.1", gate.endpoint().port(), true,
                                                   timings);
            link.useTls(tls_client_context::make(tls, error));
            // Registered before start(), since the gate sends the order right behind the login
            // response and a later registration could miss it.
            link.registerEvent(kListen, [&orders](const RPCConnectionPtr&, ProtoMsgPtr, ReplyFunc) {
                orders.push(1);
            });
            link.connectedCallback = [&logins](const RPCConnectionPtr& conn) {
                GateMessage::LoginRequest req;
                req.set_clienttype(2);
                req.set_username("demo");
                req.set_password(util::getmd5("demo-password"));
                conn->ASyncInvoke(req, kLogin, [&logins](eReason reason, ProtoMsgPtr) {
                    logins.push(reason);
                }, nullptr, 20);
            };
            link.start();
            if (c.passes) {
                // The order follows the login response on the wire, so waiting for it covers the
                // login as well, and its result can then be read from the list.
                ASSERT_TRUE(orders.waitForCount(1, milliseconds(5000)));
                EXPECT_EQ(logins.snapshot().at(0), REASON_OK);
            } else {
                EXPECT_TRUE(events.waitUntil(
                    [](const std::vector<std::string>& lines) {
                        std::size_t refused = 0;
                        for (const auto& l : lines) refused += l.find("why=hand shake failed") != std::string::npos;
                        return refused >= 2;  // and it was tried again
                    },
                    milliseconds(5000)));
                EXPECT_EQ(orders.size(), 0u);
            }
            link.stop();
        }
        // The line about TLS has to be the second one the gate logs. Another line logged ahead of
        // it at start-up would shift the index and break this check.
        const auto lines = events.snapshot();
        EXPECT_EQ(lines.at(1), c.demandClientCertificate
                                   ? "devgate speaks TLS, client certificates required"
                                   : "devgate speaks TLS");
        gate.stop();
    }
}

// The gate's clean ends of a TLS link say close_notify, so that a client can tell
// them from a cut: its stop, and its answer to the client's own close_notify.
TEST(DevGateTls, CleanEndsSayCloseNotify) {
    namespace asio = boost::asio;
    test_pki pki;
    const test_pki::issued server = pki.issueServer();
    for (const bool gateEnds : {true, false}) {
        SCOPED_TRACE(gateEnds ? "the gate stops" : "the client ends first");
        dev_gate::options opts;
        opts.listen_port = 0;
        opts.tls_cert_file = server.cert;
        opts.tls_key_file = server.key;
        SyncList<std::string> events;
        dev_gate gate(opts, [&events](const std::string& l) { events.push(l); });
        std::string error;
        ASSERT_TRUE(gate.start(error)) << error;

        asio::io_context io;
        asio::ssl::context ctx(asio::ssl::context::tls_client);
        ctx.load_verify_file(pki.caFile());
        ctx.set_verify_mode(asio::ssl::verify_peer);
        asio::ssl::stream<asio::ip::tcp::socket> link(io, ctx);
        link.next_layer().connect(gate.endpoint());
        link.handshake(asio::ssl::stream_base::client);
        // A request the gate does not know, answered: the gate's side of the link is up.
        unsigned char wire[MSG_HEADER_LEN];
        EncodeWireHeader(MakeHeader(0, 77, false, 1, 0), wire);
        asio::write(link, asio::buffer(wire, MSG_HEADER_LEN));
        asio::read(link, asio::buffer(wire, MSG_HEADER_LEN));
        ASSERT_EQ(DecodeWireHeader(wire).result, 8);
        boost::system::error_code readEnd;
        char byte = 0;
        if (gateEnds) {
            std::thread stopping([&] { gate.stop(); });
            link.async_read_some(asio::buffer(&byte, 1), [&](const boost::system::error_code& ec,
                                                             std::size_t) { readEnd = ec; });
            io.run_for(std::chrono::seconds(5));
            boost::system::error_code ignored;
            link.next_layer().close(ignored);
            stopping.join();
        } else {
            boost::system::error_code shutdownEnd;
            link.async_shutdown([&](const boost::system::error_code& ec) { shutdownEnd = ec; });
            io.run_for(std::chrono::seconds(5));
            // Answered: the shutdown completes without error, and reads end cleanly.
            EXPECT_FALSE(shutdownEnd) << shutdownEnd.message();
            readEnd = shutdownEnd ? shutdownEnd : boost::system::error_code(asio::error::eof);
            gate.stop();
        }
        EXPECT_EQ(readEnd, asio::error::eof) << readEnd.message();
    }
}

}  // namespace
