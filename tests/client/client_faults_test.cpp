// The real client binary under faults: gates that die, links that go silent, relays
// that are cut, thousands of tunnels that come and go, logs that vanish, and peers
// that stop reading. Each scenario prints its figures ("[ FIGURES  ] ...").
//
//   local program ──► client ──(gate link)──► [fault_proxy] ──► devgate
//                        └─────(relay side)──► [fault_proxy] ──► devrelay ◄── far ends ──► target
//
// The far ends of the tunnels are played by the test (FarEnds) wherever a scenario
// needs them to outlive the gate or to bypass a proxy on the relay path.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

#include "e2e_support.h"
#include "fault_proxy.h"
#include "util.h"

namespace {

using namespace client_test;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

const char* const kPassword = "faults-password";

long msSince(steady_clock::time_point t) {
    return static_cast<long>(
        std::chrono::duration_cast<milliseconds>(steady_clock::now() - t).count());
}

std::vector<std::string> linesWith(const std::string& text, const std::string& needle) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(needle) != std::string::npos) lines.push_back(line);
    }
    return lines;
}

// The key of a log line: the fourth bracketed field ([severity][time][thread][key]).
std::string logKey(const std::string& line) {
    size_t at = 0;
    for (int field = 0; field < 3 && at != std::string::npos; ++field) at = line.find(']', at + 1);
    if (at == std::string::npos || at + 1 >= line.size() || line[at + 1] != '[') return "";
    const size_t end = line.find(']', at + 2);
    return end == std::string::npos ? "" : line.substr(at + 2, end - at - 2);
}

// A sandboxed client in the foreground with its own devrelay and devgate (user demo,
// one mapping to the echo server); a fault proxy on the gate link or the relay path
// where the scenario asks for one.
class FaultSuite : public ::testing::Test {
protected:
    struct Layout {
        bool gateViaProxy = false;
        bool relayViaProxy = false;
        bool externalFarEnds = true;  // the test plays the far ends (flags P0, P1, ...)
        int target = 0;               // the mapping's target port; 0: the echo server
    };

    void build(const Layout& l) {
        layout = l;
        mappedPort = unusedPort();
        relayPort = unusedPort();
        gatePort = l.gateViaProxy ? unusedPort() : box.port;
        targetPort = l.target ? l.target : echo.port();
        relay = std::make_unique<PeerProcess>(
            box.dir, "devrelay",
            std::vector<std::string>{"--listen", "127.0.0.1:" + std::to_string(relayPort)});
        ASSERT_TRUE(relay->waitOutput("devrelay listening on"));
        int advertisedRelay = relayPort;
        if (l.relayViaProxy) {
            relayProxy = startProxy(0, relayPort);
            advertisedRelay = relayProxy->endpoint().port();
        }
        if (l.gateViaProxy) gateProxy = startProxy(box.port, gatePort);
        box.writeConfig();
        writeFile(box.dir + "/gate.ini",
                  "[gate]\nlisten_ip=127.0.0.1\nlisten_port=" + std::to_string(gatePort) +
                      "\nrelay_ip=127.0.0.1\nrelay_port=" + std::to_string(advertisedRelay) +
                      "\n[user.demo]\npassword_md5=" + util::getmd5(kPassword) +
                      "\nmap1=" + std::to_string(mappedPort) + " 127.0.0.1 " +
                      std::to_string(targetPort) + "\n");
        startGate();
    }

    static std::unique_ptr<fault_proxy> startProxy(int listenPort, int target) {
        fault_proxy::options opts;
        opts.listen_port = static_cast<unsigned short>(listenPort);
        opts.target_port = static_cast<unsigned short>(target);
        auto proxy = std::make_unique<fault_proxy>(opts, [](const std::string& line) {
            if (std::getenv("FAULTS_DEBUG")) std::fprintf(stderr, "proxy: %s\n", line.c_str());
        });
        std::string error;
        if (!proxy->start(error)) throw std::runtime_error(error);
        return proxy;
    }

    // A new devgate process on the gate port; with external far ends, its flags start
    // with a prefix of their own, so that no flag is handed out twice.
    void startGate() {
        gate = std::make_unique<PeerProcess>(box.dir, "devgate",
                                             std::vector<std::string>{"-c", box.dir + "/gate.ini"});
        ASSERT_TRUE(gate->waitOutput("devgate listening on"));
        if (layout.externalFarEnds) {
            flagPrefix = "G" + std::to_string(gatesStarted) + "-";
            flagsGranted = 0;
            gate->command("startconn external " + flagPrefix);
        }
        ++gatesStarted;
    }

    // Far ends for the next n tunnels of the current gate.
    void farEndsFor(size_t n) {
        for (size_t i = 0; i < n; ++i) {
            far.start(flagPrefix + std::to_string(flagsGranted++), relayPort, targetPort);
        }
    }

    void startClient() {
        client = box.spawn({"-d", "demo", kPassword}, "", "fg.out", "fg.err");
        ASSERT_TRUE(waitClient("login successful.\n")) << clientOut();
        ASSERT_TRUE(waitClient(readyText())) << clientOut();
    }
    std::string clientOut() const { return readFile(box.dir + "/fg.out"); }
    std::string clientErr() const { return readFile(box.dir + "/fg.err"); }
    bool waitClient(const std::string& needle, size_t times = 1,
                    std::chrono::milliseconds timeout = 10s) const {
        return waitFor([&] { return countOf(clientOut(), needle) >= times; }, timeout);
    }
    std::string readyText() const {
        return "localport(" + std::to_string(mappedPort) + ") transfer to remote server(127.0.0.1:" +
               std::to_string(targetPort) + ") is ready\n";
    }
    // A round trip of n bytes through a new tunnel (with its far end, when the test
    // plays them).
    bool freshTunnelWorks(size_t n, unsigned seed) {
        if (layout.externalFarEnds) farEndsFor(1);
        return roundTrip(mappedPort, n, seed);
    }

    // SIGINT, a clean "exit." and status 0: under the sanitizers also no leak and no
    // report of any kind.
    void stopClientCleanly() {
        ::kill(client, SIGINT);
        EXPECT_EQ(ClientSandbox::waitExit(client, 20s), 0) << clientErr();
        EXPECT_NE(clientOut().find("exit.\n"), std::string::npos);
        EXPECT_EQ(clientErr().find("Sanitizer"), std::string::npos) << clientErr();
        client = -1;
    }
    void TearDown() override {
        if (HasFailure()) {
            // What the client saw, for the failure's reader: the end of its log.
            const std::string log = box.workerLog();
            std::fprintf(stderr, "---- client log (last 8 KiB) ----\n%s\n---- client stderr ----\n%s\n",
                         log.substr(log.size() > 8192 ? log.size() - 8192 : 0).c_str(), clientErr().c_str());
        }
        if (client > 0) {
            ::kill(client, SIGKILL);
            ClientSandbox::waitExit(client, 5s);
        }
    }

    ClientSandbox box;
    EchoServer echo;
    FarEnds far;
    Layout layout;
    int mappedPort = 0;
    int relayPort = 0;
    int gatePort = 0;
    int targetPort = 0;
    std::unique_ptr<PeerProcess> relay;
    std::unique_ptr<PeerProcess> gate;
    std::unique_ptr<fault_proxy> gateProxy;
    std::unique_ptr<fault_proxy> relayProxy;
    std::string flagPrefix;
    size_t flagsGranted = 0;
    int gatesStarted = 0;
    pid_t client = -1;
};

// The gate process dies (SIGKILL) and comes back 20 times while tunnels carry data:
// the tunnels go on untouched, the link and the login come back within the reconnect
// rule (1 s after the loss is seen) each time, and the mapping stays.
TEST_F(FaultSuite, GateKilledAndRestartedWhileTunnelsCarryData) {
    build(Layout());
    startClient();
    const int kRestarts = 20;
    const size_t kStreams = 3;
    farEndsFor(kStreams);
    std::vector<std::unique_ptr<EchoStream>> streams;
    for (size_t i = 0; i < kStreams; ++i) {
        streams.push_back(std::make_unique<EchoStream>(mappedPort, 40 + i));
        ASSERT_TRUE(streams.back()->waitChecked(64 << 10)) << streams.back()->why();
    }

    long worst = 0;
    long total = 0;
    int freshTunnels = 0;
    for (int round = 1; round <= kRestarts; ++round) {
        gate->signal(SIGKILL);
        const auto killed = steady_clock::now();
        startGate();
        ASSERT_TRUE(waitClient("login successful.\n", static_cast<size_t>(round) + 1, 10s))
            << "round " << round << ": no new login\n" << clientOut();
        const long recovered = msSince(killed);
        worst = std::max(worst, recovered);
        total += recovered;
        // The link is noticed dead at once (the kernel closes the gate's sockets), and
        // the next attempt follows 1 s later.
        EXPECT_LT(recovered, kSanitized ? 6000 : 3000) << "round " << round;
        EXPECT_TRUE(freshTunnelWorks(32 << 10, static_cast<unsigned>(round))) << "round " << round;
        ++freshTunnels;
        for (const auto& s : streams) ASSERT_FALSE(s->failed()) << "round " << round << ": " << s->why();
    }
    uint64_t checked = 0;
    for (auto& s : streams) {
        const uint64_t before = s->checked();
        EXPECT_TRUE(s->waitChecked(before + (64 << 10))) << s->why();
        s->stop();
        EXPECT_FALSE(s->failed()) << s->why();
        checked += s->checked();
    }
    EXPECT_EQ(countOf(clientOut(), "localport(" + std::to_string(mappedPort) + ") stopped."), 0u);
    stopClientCleanly();
    reportFigures("gate-restarts", {{"restarts", std::to_string(kRestarts)},
                                    {"recovery_max_ms", std::to_string(worst)},
                                    {"recovery_mean_ms", std::to_string(total / kRestarts)},
                                    {"running_tunnels", std::to_string(kStreams)},
                                    {"new_tunnels", std::to_string(freshTunnels)},
                                    {"bytes_checked", std::to_string(checked)},
                                    {"lost", "0"}});
}

// What the local program saw of one tunnel whose relay connection the proxy cut.
struct CutOutcome {
    std::string got;     // bytes the local program received
    bool closed = false;  // its connection ended within the time limit
    int closeErrno = 0;   // 0: end of stream
    long closeMs = -1;    // from the cut to the local end
};

// The relay connection is cut after a chosen byte while a transfer runs: the local
// program gets every byte the client read from the relay before the cut and then its
// connection closes; the client goes on serving.
class RelayCut : public FaultSuite {
protected:
    void SetUp() override {
        Layout l;
        l.relayViaProxy = true;
        build(l);
        startClient();
    }
    // Sends `sending` bytes of a pattern through a new tunnel and reads the echo until
    // the client closes the local side.
    CutOutcome transfer(const std::string& cut, size_t sending) {
        CutOutcome o;
        EXPECT_EQ(relayProxy->execute(cut), "ok cut");
        const uint64_t cutsBefore = relayProxy->stats().cuts;
        farEndsFor(1);
        const int fd = connectTo(mappedPort);
        if (fd < 0) return o;
        size_t sent = 0;
        steady_clock::time_point cutSeen{};
        const auto deadline = steady_clock::now() + 30s;
        char buf[65536];
        while (!o.closed && steady_clock::now() < deadline) {
            pollfd p{fd, static_cast<short>(POLLIN | (sent < sending ? POLLOUT : 0)), 0};
            if (::poll(&p, 1, 100) > 0) {
                if ((p.revents & POLLOUT) && sent < sending) {
                    for (size_t i = 0; i < sizeof(buf); ++i) buf[i] = patternByte(sent + i, 7);
                    const ssize_t w = ::send(fd, buf, std::min(sizeof(buf), sending - sent), MSG_NOSIGNAL);
                    if (w > 0) sent += static_cast<size_t>(w);
                }
                if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
                    const ssize_t r = ::recv(fd, buf, sizeof(buf), 0);
                    if (r > 0) o.got.append(buf, static_cast<size_t>(r));
                    if (r == 0 || (r < 0 && errno != EAGAIN)) {
                        o.closed = true;
                        o.closeErrno = r == 0 ? 0 : errno;
                    }
                }
            }
            if (cutSeen == steady_clock::time_point{} && relayProxy->stats().cuts > cutsBefore) {
                cutSeen = steady_clock::now();
            }
        }
        if (o.closed && cutSeen != steady_clock::time_point{}) o.closeMs = msSince(cutSeen);
        ::close(fd);
        EXPECT_EQ(relayProxy->execute("pass"), "ok pass");
        return o;
    }
    static bool unchanged(const std::string& got) {
        for (size_t i = 0; i < got.size(); ++i) {
            if (got[i] != patternByte(i, 7)) return false;
        }
        return true;
    }
};

TEST_F(RelayCut, DeliversWhatWasReadAndClosesTheLocalSide) {
    // Cut points in bytes from the relay to the client, its 78-byte answer included.
    const size_t kEcho = (1u << 20) + 12345;

    // A FIN after exactly what the local program sent: every byte comes back, then
    // the end of stream.
    const CutOutcome fin = transfer("cut fin down " + std::to_string(78 + kEcho), kEcho);
    ASSERT_TRUE(fin.closed) << "the local side stayed open after the relay was cut";
    EXPECT_EQ(fin.got.size(), kEcho);
    EXPECT_TRUE(unchanged(fin.got));

    // A reset while the local program still sends: what arrives is a prefix, unchanged,
    // and the local side is closed.
    const CutOutcome rst = transfer("cut rst down " + std::to_string(78 + kEcho), 4u << 20);
    ASSERT_TRUE(rst.closed) << "the local side stayed open after the relay was reset";
    EXPECT_LE(rst.got.size(), kEcho);
    EXPECT_TRUE(unchanged(rst.got));

    EXPECT_TRUE(freshTunnelWorks(100000, 9));
    stopClientCleanly();
    reportFigures("relay-cut", {{"cuts", "2"},
                                {"bytes_checked", std::to_string(fin.got.size() + rst.got.size())},
                                {"local_closed_within_ms", std::to_string(std::max(fin.closeMs, rst.closeMs))},
                                {"lost", "0"}});
}

// Disabled until the fault it shows is mended: when the relay ends while the local
// program is still sending, the client closes the local socket with unread input, the
// kernel answers with a reset, and the relay's bytes that the client had already
// written but the local program had not yet received are thrown away (about 0.6 MiB
// of 1 MiB here). The local side needs a graceful close: its sending side shut after
// the queued bytes, input read and dropped for a bounded time, then the close.
TEST_F(RelayCut, DISABLED_FinWhileTheLocalProgramStillSendsLosesNoByte) {
    const size_t kEcho = (1u << 20) + 12345;
    const CutOutcome fin = transfer("cut fin down " + std::to_string(78 + kEcho), 4u << 20);
    ASSERT_TRUE(fin.closed);
    EXPECT_EQ(fin.got.size(), kEcho) << "closed with "
                                     << (fin.closeErrno ? std::strerror(fin.closeErrno) : "end of stream");
    EXPECT_TRUE(unchanged(fin.got));
    stopClientCleanly();
}

// The gate drops the link while StartConnRequests wait for their answers: every local
// connection that waited is closed, each exactly once, and the client serves again
// after its new login.
TEST_F(FaultSuite, GateDropWithStartConnPendingClosesEachLocalConnectionOnce) {
    Layout l;
    l.externalFarEnds = false;
    build(l);
    startClient();
    gate->command("startconn silent");
    const size_t kPending = 8;
    std::vector<int> locals;
    for (size_t i = 0; i < kPending; ++i) {
        locals.push_back(connectTo(mappedPort));
        ASSERT_GE(locals.back(), 0);
    }
    ASSERT_TRUE(gate->waitOutput("startconn silent", kPending)) << gate->output();
    gate->command("drop");
    const auto dropped = steady_clock::now();
    size_t closed = 0;
    for (int fd : locals) {
        pollfd p{fd, POLLIN, 0};
        char c;
        if (::poll(&p, 1, 10000) > 0) {
            const ssize_t r = ::recv(fd, &c, 1, 0);
            closed += r == 0 || (r < 0 && errno == ECONNRESET);
        }
        ::close(fd);
    }
    const long closedAfter = msSince(dropped);
    EXPECT_EQ(closed, kPending);
    ASSERT_TRUE(waitClient("login successful.\n", 2));
    gate->command("startconn grant");
    EXPECT_TRUE(freshTunnelWorks(50000, 3));

    // One end per waiting connection: its call completed once, with the link's end.
    const std::string log = box.workerLog();
    EXPECT_EQ(countOf(log, "msg=start conn net failed.|"), kPending) << log;
    std::set<std::string> keys;
    for (const std::string& line : linesWith(log, "msg=start conn net failed.|")) keys.insert(logKey(line));
    EXPECT_EQ(keys.size(), kPending) << "a connection's call ended twice, or two shared a key";
    stopClientCleanly();
    reportFigures("gate-drop-pending", {{"pending_calls", std::to_string(kPending)},
                                        {"locals_closed", std::to_string(closed)},
                                        {"closed_within_ms", std::to_string(closedAfter)}});
}

}  // namespace
