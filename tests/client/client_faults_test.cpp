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
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include "child_process.h"
#include "client_stack_test.h"
#include "echo_stream.h"
#include "far_ends.h"
#include "fault_proxy.h"
#include "log_text.h"
#include "metrics_scrape.h"
#include "process_probe.h"
#include "scenario_figures.h"
#include "tunnel_traffic.h"
#include "process/util.h"
#include "wait_until.h"

namespace {

using namespace client_test;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Every scenario below runs one such stack.
class FaultSuite : public ClientStackTest {
protected:
    FaultSuite() { password = "faults-password"; }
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
            << "round " << round << ": no new login\n"
            << clientOut();
        const long recovered = msSince(killed);
        worst = std::max(worst, recovered);
        total += recovered;
        // The link is noticed dead at once (the kernel closes the gate's sockets), and
        // the next attempt follows 1 s later.
        EXPECT_LT(recovered, kSanitized ? 6000 : 3000) << "round " << round;
        EXPECT_TRUE(freshTunnelWorks(32 << 10, static_cast<unsigned>(round))) << "round " << round;
        ++freshTunnels;
        for (const auto& s : streams)
            ASSERT_FALSE(s->failed()) << "round " << round << ": " << s->why();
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
    reportFigures("gate-restarts", {{"faults", std::to_string(kRestarts)},
                                    {"restarts", std::to_string(kRestarts)},
                                    {"recovery_max_ms", std::to_string(worst)},
                                    {"recovery_mean_ms", std::to_string(total / kRestarts)},
                                    {"running_tunnels", std::to_string(kStreams)},
                                    {"new_tunnels", std::to_string(freshTunnels)},
                                    {"bytes_checked", std::to_string(checked)},
                                    {"lost", "0"}});
}

// An endless source at the far end; counts what it could write. What it is sent it
// reads and drops, as a server that answers whatever comes.
class SourceServer {
public:
    SourceServer() : acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}) {
        doAccept();
        thread = std::thread([this] { io.run(); });
    }
    ~SourceServer() {
        io.stop();
        thread.join();
    }
    int port() const { return acceptor.local_endpoint().port(); }
    uint64_t written() const { return total.load(); }

private:
    struct Session : std::enable_shared_from_this<Session> {
        Session(tcp::socket s, std::atomic<uint64_t>& total) : sock(std::move(s)), total(total) {}
        void read() {
            auto self = shared_from_this();
            sock.async_read_some(asio::buffer(in), [self](boost::system::error_code ec, size_t) {
                if (!ec) self->read();
            });
        }
        void write() {
            for (size_t i = 0; i < sizeof(buf); ++i) buf[i] = patternByte(at + i, 3);
            auto self = shared_from_this();
            asio::async_write(sock, asio::buffer(buf),
                              [self](boost::system::error_code ec, size_t n) {
                                  if (ec) return;
                                  self->at += n;
                                  self->total += n;
                                  self->write();
                              });
        }
        tcp::socket sock;
        std::atomic<uint64_t>& total;
        uint64_t at = 0;
        char buf[16384];
        char in[65536];
    };
    void doAccept() {
        acceptor.async_accept([this](boost::system::error_code ec, tcp::socket s) {
            if (ec) return;
            auto session = std::make_shared<Session>(std::move(s), total);
            session->write();
            session->read();
            doAccept();
        });
    }
    asio::io_context io;
    tcp::acceptor acceptor;
    std::atomic<uint64_t> total{0};
    std::thread thread;
};

// What the local program saw of one tunnel whose relay connection the proxy cut.
struct CutOutcome {
    std::string got;      // bytes the local program received
    bool closed = false;  // its connection ended within the time limit
    int closeErrno = 0;   // 0: end of stream
    long closeMs = -1;    // from the cut to the local end
    size_t sent = 0;      // bytes the local program could send
};

// The relay connection is cut after a chosen byte while a transfer runs: the local
// program gets every byte the client read from the relay before the cut and then its
// connection closes; the client goes on serving.
class RelayCut : public FaultSuite {
protected:
    void SetUp() override {
        Layout l;
        l.relayViaProxy = true;
        l.secondTarget = source.port();
        build(l);
        startClient();
    }
    // A program that uploads `upload` bytes through a new tunnel to the endless source
    // (mappedPort2) and only then reads its answer, until the client ends the local
    // side; the cut decides how long the answer is and how the relay ends.
    CutOutcome uploadThenRead(const std::string& cut, size_t upload, int* keepOpen = nullptr) {
        CutOutcome o;
        EXPECT_EQ(relayProxy->execute(cut), "ok cut");
        farEndsFor(1, source.port());
        const int fd = connectTo(mappedPort2);
        if (fd < 0) return o;
        const auto deadline = steady_clock::now() + 60s;
        const std::string chunk(65536, 'u');
        while (o.sent < upload && steady_clock::now() < deadline) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const ssize_t w =
                ::send(fd, chunk.data(), std::min(chunk.size(), upload - o.sent), MSG_NOSIGNAL);
            if (w > 0) {
                o.sent += static_cast<size_t>(w);
            } else if (w < 0 && errno != EAGAIN) {
                break;
            }
        }
        char buf[65536];
        while (!o.closed && steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const ssize_t r = ::recv(fd, buf, sizeof(buf), 0);
            if (r > 0) o.got.append(buf, static_cast<size_t>(r));
            if (r == 0 || (r < 0 && errno != EAGAIN)) {
                o.closed = true;
                o.closeErrno = r == 0 ? 0 : errno;
            }
        }
        if (keepOpen) {
            *keepOpen = fd;
        } else {
            ::close(fd);
        }
        EXPECT_EQ(relayProxy->execute("pass"), "ok pass");
        return o;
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
                    const ssize_t w =
                        ::send(fd, buf, std::min(sizeof(buf), sending - sent), MSG_NOSIGNAL);
                    if (w > 0) sent += static_cast<size_t>(w);
                    // A reset may show on the send first, and only there.
                    if (w < 0 && errno != EAGAIN) {
                        o.closed = true;
                        o.closeErrno = errno;
                    }
                }
                if (!o.closed && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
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
    static bool unchanged(const std::string& got, unsigned seed = 7) {
        for (size_t i = 0; i < got.size(); ++i) {
            if (got[i] != patternByte(i, seed)) return false;
        }
        return true;
    }
    SourceServer source;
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
    EXPECT_EQ(fin.closeErrno, 0) << std::strerror(fin.closeErrno);

    // A reset while the local program still sends: what arrives is a prefix, unchanged,
    // and the local side ends with a reset too.
    const CutOutcome rst = transfer("cut rst down " + std::to_string(78 + kEcho), 4u << 20);
    ASSERT_TRUE(rst.closed) << "the local side stayed open after the relay was reset";
    EXPECT_LE(rst.got.size(), kEcho);
    EXPECT_TRUE(unchanged(rst.got));
    EXPECT_EQ(rst.closeErrno, ECONNRESET) << std::strerror(rst.closeErrno);

    // A reset mid-answer to a program that has nothing more to send: a reset as well,
    // never a clean end after a cut answer.
    const size_t kAnswer = 300000;
    const CutOutcome quiet = uploadThenRead("cut rst down " + std::to_string(78 + kAnswer), 0);
    ASSERT_TRUE(quiet.closed) << "the local side stayed open after the relay was reset";
    EXPECT_LE(quiet.got.size(), kAnswer);
    EXPECT_TRUE(unchanged(quiet.got, 3));
    EXPECT_EQ(quiet.closeErrno, ECONNRESET) << std::strerror(quiet.closeErrno);

    EXPECT_TRUE(freshTunnelWorks(100000, 9));
    stopClientCleanly();
    reportFigures("relay-cut",
                  {{"faults", "3"},
                   {"bytes_checked",
                    std::to_string(fin.got.size() + rst.got.size() + quiet.got.size())},
                   {"local_closed_within_ms", std::to_string(std::max(fin.closeMs, rst.closeMs))},
                   {"lost", "0"}});
}

// The far end answers and ends while the local program is still sending (an HTTP
// server refusing an upload), and the program reads the answer only once its 4 MiB
// upload is out: it gets every byte of the answer and a clean end. The client writes
// everything it read from the relay, shuts the local socket's sending side behind it,
// and reads and drops what the program still sends until it closes (a lingering
// close) instead of closing with unread input, which the kernel would answer with a
// reset that throws the undelivered answer away.
TEST_F(RelayCut, FinWhileTheLocalProgramStillSendsLosesNoByte) {
    const size_t kUpload = 4u << 20;
    uint64_t checked = 0;
    for (const size_t answer : {size_t{1}, size_t{16385}, size_t{300000}, size_t{8u << 20}}) {
        SCOPED_TRACE("answer of " + std::to_string(answer) + " bytes");
        const CutOutcome o =
            uploadThenRead("cut fin down " + std::to_string(78 + answer), kUpload);
        EXPECT_EQ(o.sent, kUpload) << "the upload was cut short";
        ASSERT_TRUE(o.closed);
        EXPECT_EQ(o.got.size(), answer)
            << "closed with " << (o.closeErrno ? std::strerror(o.closeErrno) : "end of stream");
        EXPECT_TRUE(unchanged(o.got, 3));
        EXPECT_EQ(o.closeErrno, 0) << std::strerror(o.closeErrno);
        checked += o.got.size();
    }
    EXPECT_TRUE(freshTunnelWorks(100000, 10));

    // A program that keeps its connection open after the answer: its socket lingers,
    // and a client that stops meanwhile still ends at once and cleanly.
    int lingering = -1;
    const CutOutcome kept = uploadThenRead("cut fin down 79", 0, &lingering);
    EXPECT_EQ(kept.got.size(), 1u);
    EXPECT_EQ(kept.closeErrno, 0);
    const auto stopping = steady_clock::now();
    stopClientCleanly();
    EXPECT_LT(msSince(stopping), 5000) << "the lingering socket held the stop";
    if (lingering >= 0) ::close(lingering);
    reportFigures("relay-fin-while-uploading", {{"faults", "4"},
                                                {"bytes_checked", std::to_string(checked)},
                                                {"lost", "0"}});
}

// A target that reads and drops, and never answers (a server still working on a
// request), counting what it got.
class SilentServer {
public:
    SilentServer() : acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}) {
        doAccept();
        thread = std::thread([this] { io.run(); });
    }
    ~SilentServer() {
        io.stop();
        thread.join();
    }
    int port() const { return acceptor.local_endpoint().port(); }
    uint64_t received() const { return total.load(); }

private:
    struct Session : std::enable_shared_from_this<Session> {
        Session(tcp::socket s, std::atomic<uint64_t>& total) : sock(std::move(s)), total(total) {}
        void read() {
            auto self = shared_from_this();
            sock.async_read_some(asio::buffer(in), [self](boost::system::error_code ec, size_t n) {
                if (ec) return;
                self->total += n;
                self->read();
            });
        }
        tcp::socket sock;
        std::atomic<uint64_t>& total;
        char in[65536];
    };
    void doAccept() {
        acceptor.async_accept([this](boost::system::error_code ec, tcp::socket s) {
            if (ec) return;
            std::make_shared<Session>(std::move(s), total)->read();
            doAccept();
        });
    }
    asio::io_context io;
    tcp::acceptor acceptor;
    std::atomic<uint64_t> total{0};
    std::thread thread;
};

// The client is stopped (SIGTERM, as by a service manager or an upgrade) while one
// tunnel downloads without end, one waits for the answer to its request, and one has
// been quiet since its answer: the download and the waiting one end with a reset, so
// that neither curl nor a program without a length takes a cut (or missing) answer for
// a whole one; the quiet tunnel ends with a clean end of stream.
class StopCut : public FaultSuite {
protected:
    void SetUp() override {
        Layout l;
        l.secondTarget = source.port();
        build(l);
        startClient();
    }
    // Reads what fd has until it ends or `enough` says so (or 20 s pass); the end's
    // errno (0: end of stream) in closeErrno, -1 while open.
    template <class Enough>
    static void readUntil(int fd, std::string& got, int& closeErrno, Enough enough) {
        const auto deadline = steady_clock::now() + 20s;
        char buf[65536];
        while (closeErrno < 0 && !enough() && steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const ssize_t r = ::recv(fd, buf, sizeof(buf), 0);
            if (r > 0) got.append(buf, static_cast<size_t>(r));
            if (r == 0 || (r < 0 && errno != EAGAIN)) closeErrno = r == 0 ? 0 : errno;
        }
    }
    SourceServer source;
    SilentServer silent;
};

TEST_F(StopCut, StopResetsTunnelsStillCarryingDataAndEndsQuietOnesCleanly) {
    // The quiet one: a round of bytes, then nothing.
    farEndsFor(1);
    const int quiet = connectTo(mappedPort);
    ASSERT_GE(quiet, 0);
    const std::string hello = "hello";
    ASSERT_EQ(::send(quiet, hello.data(), hello.size(), MSG_NOSIGNAL), 5);
    std::string quietGot;
    int quietEnd = -1;
    readUntil(quiet, quietGot, quietEnd, [&] { return quietGot.size() >= hello.size(); });
    ASSERT_EQ(quietGot, hello);

    // The waiting one: its request has reached a server that does not answer.
    farEndsFor(1, silent.port());
    const int waiting = connectTo(mappedPort);
    ASSERT_GE(waiting, 0);
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    ASSERT_EQ(::send(waiting, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    ASSERT_TRUE(waitUntil([&] { return silent.received() >= request.size(); }, 10s));
    const auto quietSince = steady_clock::now();

    // The busy one reads on while the quiet one stays quiet for longer than the
    // client's limit for "carrying data" (2 s without a byte).
    farEndsFor(1, source.port());
    const int busy = connectTo(mappedPort2);
    ASSERT_GE(busy, 0);
    std::string got;
    int busyEnd = -1;
    readUntil(busy, got, busyEnd, [&] {
        return got.size() >= (1u << 20) && steady_clock::now() - quietSince > 2500ms;
    });
    ASSERT_EQ(busyEnd, -1) << "the download ended by itself";
    ASSERT_GE(got.size(), 1u << 20);

    ::kill(client, SIGTERM);
    readUntil(busy, got, busyEnd, [] { return false; });
    readUntil(quiet, quietGot, quietEnd, [] { return false; });
    std::string waitingGot;
    int waitingEnd = -1;
    readUntil(waiting, waitingGot, waitingEnd, [] { return false; });
    EXPECT_EQ(waitingEnd, ECONNRESET)
        << (waitingEnd == 0 ? "a clean end with no answer" : std::strerror(waitingEnd));
    EXPECT_TRUE(waitingGot.empty());
    EXPECT_EQ(busyEnd, ECONNRESET)
        << (busyEnd == 0 ? "a clean end of a cut download" : std::strerror(busyEnd));
    size_t changed = 0;
    while (changed < got.size() && got[changed] == patternByte(changed, 3)) ++changed;
    EXPECT_EQ(changed, got.size()) << "the bytes before the reset differ at " << changed;
    EXPECT_EQ(quietEnd, 0) << std::strerror(quietEnd);
    EXPECT_EQ(quietGot, hello);
    EXPECT_EQ(ClientSandbox::waitExit(client, 20s), 0) << clientErr();
    EXPECT_EQ(clientErr().find("Sanitizer"), std::string::npos) << clientErr();
    client = -1;
    ::close(busy);
    ::close(quiet);
    ::close(waiting);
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
    for (const std::string& line : linesWith(log, "msg=start conn net failed.|"))
        keys.insert(logKey(line));
    EXPECT_EQ(keys.size(), kPending) << "a connection's call ended twice, or two shared a key";
    stopClientCleanly();
    reportFigures("gate-drop-pending", {{"faults", "1"},
                                        {"pending_calls", std::to_string(kPending)},
                                        {"locals_closed", std::to_string(closed)},
                                        {"closed_within_ms", std::to_string(closedAfter)}});
}

// Tunnels opened and closed in waves: a third closed normally after an echo, a third
// reset after an echo, a third reset at once (before their tunnel is up). Afterwards
// the client is back where it started: descriptors, threads, every pair it built torn
// down, and no socket left in CLOSE_WAIT. 1,000 tunnels by default (300 under the
// sanitizers); CLIENT_FAULTS_TUNNELS=10000 for the full count.
TEST_F(FaultSuite, TunnelsChurnedInWavesLeaveNothingBehind) {
    Layout l;
    l.externalFarEnds = false;  // the gate plays every far end
    l.metrics = true;
    build(l);
    startClient();
    const char* wanted = std::getenv("CLIENT_FAULTS_TUNNELS");
    const size_t total = wanted ? std::stoul(wanted) : kSanitized ? 300 : 1000;
    const size_t kWave = 50;

    // One tunnel of each kind first, so that lazily made things exist at the baseline.
    const auto churnWave = [&](size_t first, size_t count) {
        std::atomic<size_t> bad{0};
        std::vector<std::thread> wave;
        for (size_t i = first; i < first + count; ++i) {
            wave.emplace_back([&, i] {
                if (i % 3 == 2) {
                    const int fd = connectTo(mappedPort);
                    if (fd < 0) {
                        ++bad;
                        return;
                    }
                    const linger reset{1, 0};
                    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
                    ::close(fd);
                    return;
                }
                if (!roundTrip(mappedPort, 1000 + (i % 7) * 500, static_cast<unsigned>(i),
                               i % 3 == 1))
                    ++bad;
            });
        }
        for (auto& t : wave) t.join();
        return bad.load();
    };
    ASSERT_EQ(churnWave(0, 3), 0u);
    // The I/O threads keep a few pipes each for their next moves, and a port's tunnels
    // run on all of them, so which threads have filled their stock by the baseline is
    // chance: pipes may grow by the stocks, every other descriptor is back exactly.
    const size_t kPipeStocks = 2 * 4 * 3;  // two ends, kKeep pipes, three I/O threads
    const auto settled = [&](size_t fds, size_t pipes, size_t threads) {
        return waitUntil(
            [&] {
                const size_t pipesNow = ProcessProbe::pipeDescriptors(client);
                return ProcessProbe::descriptors(client) - pipesNow == fds - pipes &&
                       pipesNow <= pipes + kPipeStocks &&
                       ProcessProbe::threads(client) == threads &&
                       ProcessProbe::closeWaitSockets(client) == 0;
            },
            20s);
    };
    ASSERT_TRUE(waitUntil([&] {
        const std::string log = box.workerLog();
        return countOf(log, "~local_relay_pair|") == 3;
    }));
    // The pairs log their end before their connections let go of the sockets: the
    // baseline waits until the gate link is the only connection left.
    ASSERT_TRUE(waitUntil([&] { return ProcessProbe::connections(client) == 1; }))
        << ProcessProbe::connections(client) << " connections";
    const size_t baseFds = ProcessProbe::descriptors(client);
    const size_t basePipes = ProcessProbe::pipeDescriptors(client);
    const size_t baseThreads = ProcessProbe::threads(client);
    // The client's own figures: its tunnel and port tables, the frame buffers.
    const char* const kTunnels = "client_tunnels_open";
    const char* const kPorts = "client_ports_open";
    const char* const kPoolBlocks = "client_frame_blocks_in_use{source=\"pool\"}";
    const char* const kSystemBlocks = "client_frame_blocks_in_use{source=\"system\"}";
    const char* const kAccepted = "client_connections_accepted_total";
    std::map<std::string, std::string> base = scrape(metricsPort);
    ASSERT_EQ(base[kTunnels], "0");
    ASSERT_EQ(base[kPorts], "1");
    ASSERT_FALSE(base[kPoolBlocks].empty());

    const auto began = steady_clock::now();
    size_t failed = 0;
    for (size_t done = 3; done < total; done += kWave)
        failed += churnWave(done, std::min(kWave, total - done));
    const long churnMs = msSince(began);
    EXPECT_EQ(failed, 0u) << "tunnels that did not carry their echo";

    const bool back = settled(baseFds, basePipes, baseThreads);
    EXPECT_TRUE(back) << "descriptors " << ProcessProbe::descriptors(client) << " (baseline "
                      << baseFds << "), pipe ends " << ProcessProbe::pipeDescriptors(client)
                      << " (baseline " << basePipes << "), threads " << ProcessProbe::threads(client) << " (baseline "
                      << baseThreads << "), CLOSE_WAIT " << ProcessProbe::closeWaitSockets(client);
    // Every pair the client built was torn down again.
    size_t built = 0;
    size_t torn = 0;
    EXPECT_TRUE(waitUntil(
        [&] {
            const std::string now = box.workerLog();
            built = linesWith(now, "msg=ok.|").size();
            torn = countOf(now, "~local_relay_pair|");
            return built == torn;
        },
        10s))
        << built << " pairs built, " << torn << " torn down";
    std::map<std::string, std::string> after;
    EXPECT_TRUE(waitUntil(
        [&] {
            after = scrape(metricsPort);
            return after[kTunnels] == "0" && after[kPoolBlocks] == base[kPoolBlocks];
        },
        10s))
        << "tunnels open " << after[kTunnels] << ", frame blocks " << after[kPoolBlocks]
        << " (baseline " << base[kPoolBlocks] << ")";
    EXPECT_EQ(after[kSystemBlocks], "0");
    EXPECT_EQ(after[kPorts], "1");
    EXPECT_EQ(after[kAccepted], std::to_string(total));
    EXPECT_EQ(countOf(clientOut(), "localport(" + std::to_string(mappedPort) + ") stopped."), 0u);
    EXPECT_TRUE(freshTunnelWorks(10000, 77)) << "the mapping serves on";
    stopClientCleanly();
    reportFigures("tunnel-churn", {{"faults", std::to_string(total / 3 * 2)},
                                   {"tunnels", std::to_string(total)},
                                   {"waves", std::to_string((total + kWave - 1) / kWave)},
                                   {"seconds", std::to_string(churnMs / 1000.0).substr(0, 5)},
                                   {"fds_threads_tables_pool_back", back ? "yes" : "no"},
                                   {"failed", std::to_string(failed)}});
}

// The log directory vanishes under the running client, or its file system fills up:
// the client goes on carrying tunnels and obeying the gate, and ends cleanly.
TEST_F(FaultSuite, LogDirectoryThatVanishesLeavesTheClientServing) {
    build(Layout());
    startClient();
    std::filesystem::remove_all(box.dir + "/logs");
    size_t carried = 0;
    for (unsigned i = 0; i < 20; ++i) carried += freshTunnelWorks(20000, i) ? 1 : 0;
    EXPECT_EQ(carried, 20u);
    gate->command("push demo still-here");
    EXPECT_TRUE(waitClient("demo: still-here"));
    stopClientCleanly();
    reportFigures("log-dir-vanished", {{"faults", "1"},
                                       {"tunnels_after", std::to_string(carried)},
                                       {"failed", std::to_string(20 - carried)}});
}

// A full log file system: a tmpfs of 256 KiB mounted over the log directory in a mount
// namespace of the client's own (as root), filled to the last byte. Where no tmpfs can
// be mounted, the file size limit (RLIMIT_FSIZE, SIGXFSZ ignored) makes every write
// past 64 KiB fail with EFBIG instead, which the client sees the same way.
TEST_F(FaultSuite, FullLogFileSystemLeavesTheClientServing) {
    build(Layout());
    const std::string logs = box.dir + "/logs";
    std::filesystem::create_directories(logs);
    const bool tmpfs =
        std::system(
            ("unshare --mount --propagation private sh -c 'mount -t tmpfs -o size=4k tmpfs " +
             logs + "' >/dev/null 2>&1")
                .c_str()) == 0;
    ChildOptions options;
    options.stdoutPath = box.dir + "/fg.out";
    options.stderrPath = box.dir + "/fg.err";
    options.dir = box.dir;
    std::vector<std::string> args{box.exe(), "-d", "demo", password};
    if (tmpfs) {
        args.insert(args.begin(),
                    {"/usr/bin/unshare", "--mount", "--propagation", "private", "sh", "-c",
                     "mount -t tmpfs -o size=256k tmpfs \"$0\" && exec \"$@\"", logs});
    } else {
        options.fileSizeLimit = 64 << 10;
    }
    client = spawnChild(args, options);
    ASSERT_TRUE(waitClient("login successful.\n")) << clientOut() << clientErr();
    ASSERT_TRUE(waitClient(readyText()));

    // The client's view of its log directory (its own mount namespace).
    const std::string seen = tmpfs ? "/proc/" + std::to_string(client) + "/root" + logs : logs;
    const auto logBytes = [&] {
        uintmax_t n = 0;
        std::error_code ec;
        for (const auto& e : std::filesystem::recursive_directory_iterator(seen, ec)) {
            if (e.is_regular_file(ec) && e.path().filename() != "filler") n += e.file_size(ec);
        }
        return n;
    };
    if (tmpfs) {
        // Fill what is left, to the last byte.
        std::ofstream filler(seen + "/filler", std::ios::binary);
        const std::string block(4096, 'x');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
        }
        filler.close();
        std::ofstream tail(seen + "/filler2", std::ios::binary);
        while (tail.put('x')) {
        }
    } else {
        // Log until the size limit is reached.
        for (unsigned i = 0; i < 200 && logBytes() < (64u << 10) - 512; ++i)
            freshTunnelWorks(100, i);
    }
    const uintmax_t full = logBytes();

    size_t carried = 0;
    for (unsigned i = 0; i < 30; ++i) carried += freshTunnelWorks(20000, 100 + i) ? 1 : 0;
    EXPECT_EQ(carried, 30u);
    gate->command("push demo still-here");
    EXPECT_TRUE(waitClient("demo: still-here"));
    std::string resumed = "n/a";
    if (tmpfs) {
        // Room again: report whether logging picks up (not promised, but worth knowing).
        std::filesystem::remove(seen + "/filler");
        for (unsigned i = 0; i < 5; ++i) freshTunnelWorks(1000, 200 + i);
        resumed = logBytes() > full ? "yes" : "no";
    }
    stopClientCleanly();
    reportFigures("log-fs-full", {{"faults", "1"},
                                  {"simulation", tmpfs ? "tmpfs-256k" : "rlimit-fsize-64k"},
                                  {"tunnels_while_full", std::to_string(carried)},
                                  {"failed", std::to_string(30 - carried)},
                                  {"logging_resumed_after_space_freed", resumed}});
}

// A local program that never reads while its server sends without end, and a relay
// that stops reading while the local program sends without end: TCP's flow control
// holds both, the client's memory stays flat, and once the reader reads again every
// byte arrives unchanged.
TEST_F(FaultSuite, PeersThatNeverReadKeepTheClientsMemoryBounded) {
    SourceServer source;
    Layout l;
    l.relayViaProxy = true;
    l.secondTarget = source.port();
    build(l);
    startClient();
    ASSERT_TRUE(freshTunnelWorks(100000, 1));  // warm up before the baseline
    const size_t baseKiB = ProcessProbe::rssKiB(client);
    const uint64_t kLimitKiB = 32 << 10;

    // 1. The local program does not read; the source pushes for 3 seconds.
    farEndsFor(1, source.port());
    const int quiet = connectTo(mappedPort2);
    ASSERT_GE(quiet, 0);
    quietWindow(3s);  // the window in which the client must not take in what is pushed
    const uint64_t pushed = source.written();
    const size_t grownQuiet =
        ProcessProbe::rssKiB(client) - std::min(baseKiB, ProcessProbe::rssKiB(client));
    EXPECT_LT(grownQuiet, kLimitKiB) << "the client buffered what the local program did not read";
    EXPECT_LT(pushed, 64u << 20) << "nothing held the source back";
    // Now it reads: everything arrives, in order, unchanged.
    std::string got;
    char buf[65536];
    const auto deadline = steady_clock::now() + 20s;
    while (got.size() < pushed && steady_clock::now() < deadline) {
        pollfd p{quiet, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        const ssize_t r = ::recv(quiet, buf, sizeof(buf), 0);
        if (r <= 0) break;
        got.append(buf, static_cast<size_t>(r));
    }
    ::close(quiet);
    EXPECT_GE(got.size(), pushed);
    bool same = true;
    for (size_t i = 0; i < got.size() && same; ++i) same = got[i] == patternByte(i, 3);
    EXPECT_TRUE(same) << "a byte changed";

    // 2. The relay stops reading the client's side; the local program sends for 3 s.
    ASSERT_EQ(relayProxy->execute("pause up"), "ok pause");
    farEndsFor(1);
    const int eager = connectTo(mappedPort);
    ASSERT_GE(eager, 0);
    size_t sent = 0;
    const auto sendUntil = steady_clock::now() + 3s;
    while (steady_clock::now() < sendUntil) {
        pollfd p{eager, POLLOUT, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        for (size_t i = 0; i < sizeof(buf); ++i) buf[i] = patternByte(sent + i, 5);
        const ssize_t w = ::send(eager, buf, sizeof(buf), MSG_NOSIGNAL);
        if (w > 0) sent += static_cast<size_t>(w);
    }
    const size_t grownEager =
        ProcessProbe::rssKiB(client) - std::min(baseKiB, ProcessProbe::rssKiB(client));
    EXPECT_LT(grownEager, kLimitKiB) << "the client buffered what the relay did not read";
    EXPECT_LT(sent, 64u << 20) << "nothing held the local program back";
    ASSERT_EQ(relayProxy->execute("resume"), "ok resume");
    std::string echoed;
    const auto echoDeadline = steady_clock::now() + 30s;
    while (echoed.size() < sent && steady_clock::now() < echoDeadline) {
        pollfd p{eager, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        const ssize_t r = ::recv(eager, buf, sizeof(buf), 0);
        if (r <= 0) break;
        echoed.append(buf, static_cast<size_t>(r));
    }
    ::close(eager);
    EXPECT_EQ(echoed.size(), sent);
    same = true;
    for (size_t i = 0; i < echoed.size() && same; ++i) same = echoed[i] == patternByte(i, 5);
    EXPECT_TRUE(same) << "a byte changed";
    stopClientCleanly();
    reportFigures("never-reading-peers",
                  {{"faults", "2"},
                   {"held_from_local_bytes", std::to_string(pushed)},
                   {"held_toward_relay_bytes", std::to_string(sent)},
                   {"rss_growth_kib", std::to_string(std::max(grownQuiet, grownEager))},
                   {"bytes_checked", std::to_string(got.size() + echoed.size())},
                   {"lost", "0"}});
}

// The gate link goes silent without FIN or RST (every packet of it dropped in the
// kernel), with the product's settings: it is found dead within gate_dead_after
// (20 s) and the client logs in again over a new link, while its running tunnel
// carries on. The silence starts at the worst point of the cycle the phase test
// (gate_link_dead_test) walks through: 12 s into the quiet, just after a keepalive
// answer (probes every 3 s), so that the heartbeat (after 20 s idle) is written
// while the probes still run and the user time-out counts from the heartbeat.
TEST_F(FaultSuite, BlackHoledGateLinkIsFoundDeadAndReplaced) {
    std::string why;
    if (!packet_filter::available(why)) GTEST_SKIP() << why;
    Layout l;
    l.gateViaProxy = true;
    build(l);
    startClient();
    farEndsFor(1);
    EchoStream stream(mappedPort, 11, 256 << 10);
    ASSERT_TRUE(stream.waitChecked(32 << 10)) << stream.why();

    // The gate link's last byte: from then on only keepalive probes, which carry none.
    const auto gateBytes = [this] {
        uint64_t n = 0;
        for (const auto& link : gateProxy->links()) n += link.passed[0] + link.passed[1];
        return n;
    };
    uint64_t seen = gateBytes();
    auto quietSince = steady_clock::now();
    ASSERT_TRUE(waitUntil(
        [&] {
            const uint64_t n = gateBytes();
            if (n != seen) {
                seen = n;
                quietSince = steady_clock::now();
            }
            return steady_clock::now() - quietSince >= 1s;
        },
        30s));
    // The point of the cycle is what the scenario tests, so this wait is for a time.
    std::this_thread::sleep_until(quietSince + milliseconds(12200));
    const uint64_t linksBefore = gateProxy->stats().accepted;
    const auto holed = steady_clock::now();
    ASSERT_EQ(gateProxy->execute("blackhole"), "ok blackhole 1");
    // The next link is dialed 1 s after the loss is seen.
    ASSERT_TRUE(waitUntil([&] { return gateProxy->stats().accepted > linksBefore; }, 40s))
        << "the silent link was never given up";
    const long detected = msSince(holed) - 1000;
    ASSERT_TRUE(waitClient("login successful.\n", 2, 10s)) << clientOut();
    const long recovered = msSince(holed);
    // Probes' time plus user time-out, 9 s each, at worst: 18 s, and the login 1 s
    // later.
    EXPECT_LE(detected, 20000) << "the silent link was given up too late";
    EXPECT_LE(recovered, kSanitized ? 22000 : 20500) << "the new login came too late";
    EXPECT_FALSE(stream.failed()) << stream.why();
    EXPECT_TRUE(freshTunnelWorks(50000, 12));
    const uint64_t checked = stream.checked();
    stream.stop();
    stopClientCleanly();
    reportFigures("gate-black-hole", {{"faults", "1"},
                                      {"detected_ms", std::to_string(detected)},
                                      {"detected_and_relogged_in_ms", std::to_string(recovered)},
                                      {"running_tunnel_bytes_checked", std::to_string(checked)},
                                      {"lost", "0"}});
}

}  // namespace
