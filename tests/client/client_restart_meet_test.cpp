// The restart under a file-descriptor store where it meets the other features: a
// second stop before the new instance has logged in, a restart that finds the first
// gate down and logs in on the fallback, relay_allow changed between two instances.
// The real client, devgates, the test's echoing relay peer and the store's emulator.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstring>
#include <csignal>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "client_sandbox.h"
#include "demo_gate.h"
#include "fd_store_emulator.h"
#include "log_text.h"
#include "peer_process.h"
#include "port_for_the_client.h"
#include "process/util.h"
#include "relay_peer.h"
#include "test_pki.h"
#include "text_file.h"
#include "tls_server_context.h"
#include "tunnel_traffic.h"
#include "wait_until.h"

namespace {

using namespace client_test;
using namespace std::chrono_literals;
using devkit::relay_peer;
using devkit::relay_step;

const char* const kPassword = "demo-password";

// A local program that writes patterned bytes without reading until nothing more
// goes in (every queue on the way to the echoing relay and back is full, so the
// client holds bytes in both directions), and later reads back what it sent,
// checking each byte: a byte lost, doubled or reordered shows as the first offset
// where the echo differs.
class FilledTunnel {
public:
    FilledTunnel(int port, unsigned seed) : seed(seed) { fd = connectTo(port); }
    ~FilledTunnel() {
        if (fd >= 0) ::close(fd);
    }
    bool connected() const { return fd >= 0; }

    // Writes until the socket has taken nothing for 300 ms; false if it never fills
    // within the limit.
    bool fill(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::vector<char> chunk(65536);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 300) <= 0) return sent > 0;
            for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = patternByte(sent + i, seed);
            const ssize_t w = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (w <= 0) return false;
            sent += static_cast<std::size_t>(w);
        }
        return false;
    }

    // Sends n more bytes, without reading (they fit in the socket's queue).
    bool push(std::size_t n) {
        std::vector<char> chunk(n);
        for (std::size_t i = 0; i < n; ++i) chunk[i] = patternByte(sent + i, seed);
        const ssize_t w = ::send(fd, chunk.data(), n, MSG_NOSIGNAL);
        if (w > 0) sent += static_cast<std::size_t>(w);
        return w == static_cast<ssize_t>(n);
    }

    // Sends `more` bytes after the filled ones and reads back everything sent.
    bool drain(std::size_t more, std::chrono::milliseconds limit) {
        const std::size_t total = sent + more;
        std::vector<char> buf(65536);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (received < total && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, static_cast<short>(POLLIN | (sent < total ? POLLOUT : 0)), 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            if ((p.revents & POLLOUT) && sent < total) {
                const std::size_t n = std::min(buf.size(), total - sent);
                for (std::size_t i = 0; i < n; ++i) buf[i] = patternByte(sent + i, seed);
                const ssize_t w = ::send(fd, buf.data(), n, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (w < 0 && errno != EAGAIN && errno != EINTR) {
                    // The socket's error is told once: here, not to a later read.
                    why = std::strerror(errno);
                    return false;
                }
                if (w > 0) sent += static_cast<std::size_t>(w);
            }
            if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t r = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
                if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                if (r <= 0) {
                    why = r == 0 ? "end of stream" : std::strerror(errno);
                    return false;
                }
                for (ssize_t i = 0; i < r; ++i) {
                    if (buf[i] != patternByte(received + i, seed)) {
                        why = "echo differs at offset " + std::to_string(received + i);
                        return false;
                    }
                }
                received += static_cast<std::size_t>(r);
            }
        }
        if (received < total) why = "time out";
        return received == total;
    }

    // How the tunnel ends for the program, which sends nothing more: "end of stream",
    // the error, "bytes" when more came, or "time out".
    std::string end(std::chrono::milliseconds limit) {
        char buf[4096];
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (r == 0) return "end of stream";
            return r < 0 ? std::strerror(errno) : "bytes";
        }
        return "time out";
    }

    std::size_t sent = 0;
    std::size_t received = 0;
    std::string why;

private:
    const unsigned seed;
    int fd = -1;
};

// The client under the store's emulator; a devgate hands out flags for one mapping
// and the relay peer echoes every tunnel.
class RestartMeet : public ::testing::Test {
protected:
    void SetUp() override {
        relay.setScript({relay_step::Send(relay_peer::answer('b', "R")), relay_step::Echo()});
        static const int port = portForTheClient();
        mappedPort = port;
        writeGateIni(relay.port());
        gate = startGate("first", &box.port);
        box.writeConfig();
    }
    void TearDown() override {
        if (client > 0) stopChild(client);
    }
    // The gates started from here on send tunnels to relayPort.
    void writeGateIni(int relayPort) {
        writeFile(box.dir + "/gate.ini", demoGateIni(0, relayPort, kPassword, mappedPort, 9));
    }
    // A devgate of its own folder with the mapping of gate.ini; its port in *port.
    std::unique_ptr<PeerProcess> startGate(const std::string& name, int* port) {
        const std::string dir = box.dir + "/" + name;
        std::filesystem::create_directories(dir);
        writeFile(dir + "/gate.ini", readFile(box.dir + "/gate.ini"));
        auto peer = std::make_unique<PeerProcess>(dir, "devgate",
                                                  std::vector<std::string>{"-c", dir + "/gate.ini"});
        EXPECT_TRUE(peer->waitOutput("devgate listening on")) << peer->output();
        *port = peer->listenPort();
        peer->command("startconn external R-");
        return peer;
    }
    void addConfig(const std::string& lines) {
        writeFile(box.dir + "/client.conf", readFile(box.dir + "/client.conf") + lines);
    }
    void startClient() {
        client = store.startNext({box.exe(), "-d", "demo", kPassword}, foregroundOptions(box));
        ++starts;
    }
    std::string clientOut() const { return foregroundOutput(box); }
    // The mapped port opened (or adopted) on a gate's order, once more than before.
    bool waitReady() const { return opensPort(box, mappedPort, starts, 30s); }
    int stopClient() {
        const int status = stopChild(client, 10s);
        client = -1;
        store.settle();
        return status;
    }
    std::size_t logCount(const std::string& text) const { return countOf(box.workerLog(), text); }

    ClientSandbox box;
    relay_peer relay;
    FdStoreEmulator store{64};
    std::unique_ptr<PeerProcess> gate;
    int mappedPort = 0;
    pid_t client = -1;
    std::size_t starts = 0;
};

// A tunnel that holds bytes both ways at the stop goes through two stops in a row,
// the second before the new instance has logged in (each data path): the worker
// whose login finds no gate, and one stopped as soon as it has taken the tunnel back;
// and the last instance may run with the other data path (relay_splice changed).
struct SecondStop {
    const char* name;
    bool splice;
    bool gateDown;    // else: SIGTERM once the tunnel is taken back
    bool switchPath;  // the last instance runs with the other data path
};

// For the test's name in ctest (not the struct's bytes).
void PrintTo(const SecondStop& row, std::ostream* out) { *out << row.name; }

class RestartTwice : public RestartMeet, public ::testing::WithParamInterface<SecondStop> {};

TEST_P(RestartTwice, FilledTunnelKeepsEveryByteThroughASecondStopBeforeTheLogin) {
    if (!GetParam().splice) addConfig("relay_splice=0\n");
    startClient();
    ASSERT_TRUE(waitReady()) << clientOut();
    FilledTunnel tunnel(mappedPort, 11);
    ASSERT_TRUE(tunnel.connected());
    ASSERT_TRUE(tunnel.fill(20s));
    ASSERT_EQ(stopClient(), 0) << box.workerLog();
    ASSERT_EQ(logCount("handOver| ports=1| tunnels=1|"), 1u) << box.workerLog();
    // Both directions held bytes at the stop: the tunnel's sockets, then both its
    // pipes, named in turn.
    const std::vector<std::string> kept = store.names();
    for (const char* name : {"0", "1", "2", "3"}) {
        EXPECT_NE(std::find(kept.begin(), kept.end(), name), kept.end()) << name;
    }

    if (GetParam().gateDown) {
        gate.reset();
        startClient();
        EXPECT_EQ(ClientSandbox::waitExit(client, 30s), 3) << clientOut();
        client = -1;
        store.settle();
        gate = startGate("again", &box.port);
    } else {
        startClient();
        ASSERT_TRUE(waitUntil([&] { return logCount("takeBack| ports=1| tunnels=1|") == 1; }, 10s))
            << box.workerLog();
        ASSERT_EQ(stopClient(), 0) << box.workerLog();
    }
    EXPECT_EQ(logCount("handOver| ports=1| tunnels=1|"), 2u) << box.workerLog();

    box.writeConfig();
    if (GetParam().splice == GetParam().switchPath) addConfig("relay_splice=0\n");
    startClient();
    EXPECT_TRUE(tunnel.drain(1u << 20, 30s))
        << tunnel.why << "; sent " << tunnel.sent << ", received " << tunnel.received;
    EXPECT_EQ(relay.connectionCount(), 1u) << "the relay saw one connection all along";
    EXPECT_TRUE(waitUntil([&] { return store.count() == 0; }, 5s)) << store.names().size();
}

INSTANTIATE_TEST_SUITE_P(Stops, RestartTwice,
                         ::testing::Values(
                             SecondStop{"splice_noGate", true, true, false},
                             SecondStop{"buffered_noGate", false, true, false},
                             SecondStop{"splice_stoppedAtTakeBack", true, false, false},
                             SecondStop{"buffered_stoppedAtTakeBack", false, false, false},
                             SecondStop{"splice_thenBuffered", true, false, true},
                             SecondStop{"buffered_thenSplice", false, false, true}),
                         [](const ::testing::TestParamInfo<SecondStop>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(RestartMeet, ARestartOnTheFallbackGateAdoptsTheInheritedPortWithItsQueue) {
    int secondPort = 0;
    std::unique_ptr<PeerProcess> second = startGate("second", &secondPort);
    addConfig("gate_fallback=127.0.0.1:" + std::to_string(secondPort) + "\n");
    startClient();
    ASSERT_TRUE(waitReady()) << clientOut();
    FilledTunnel carried(mappedPort, 1);
    ASSERT_TRUE(carried.connected());
    ASSERT_TRUE(carried.drain(1000, 10s)) << carried.why;
    ASSERT_EQ(stopClient(), 0);

    // The first gate goes while no instance runs; a program connects meanwhile and
    // waits in the handed-over port's queue.
    gate.reset();
    FilledTunnel queued(mappedPort, 2);
    ASSERT_TRUE(queued.connected());
    startClient();
    ASSERT_TRUE(waitReady()) << clientOut();
    EXPECT_TRUE(queued.drain(10000, 10s)) << "the queued program is served: " << queued.why;
    EXPECT_TRUE(carried.drain(10000, 10s)) << "the carried tunnel goes on: " << carried.why;
    EXPECT_EQ(logCount("msg=adopted|"), 1u) << box.workerLog();
    EXPECT_TRUE(roundTrip(mappedPort, 10000, 4));
}

// relay_allow governs where the gate may send new tunnels: a tunnel carried over was
// dialed under the settings of its day and goes on, as it would through a reload;
// only the new ones meet the new list.
TEST_F(RestartMeet, RelayAllowChangedAtTheRestartLeavesCarriedTunnelsAndRefusesNewOnes) {
    startClient();
    ASSERT_TRUE(waitReady()) << clientOut();
    FilledTunnel carried(mappedPort, 5);
    ASSERT_TRUE(carried.connected());
    ASSERT_TRUE(carried.drain(1000, 10s)) << carried.why;
    ASSERT_EQ(stopClient(), 0);

    addConfig("relay_allow=192.0.2.0/24\n");
    startClient();
    ASSERT_TRUE(waitReady()) << clientOut();
    EXPECT_TRUE(carried.drain(100000, 10s)) << carried.why;
    EXPECT_TRUE(closedByClient(mappedPort)) << "a new tunnel to a relay not allowed";
    EXPECT_EQ(relay.connectionCount(), 1u);
}

// A connection accepted just before the stop, its flag still on its way from the gate
// (with and without the relay dialed meanwhile): a flag within the stop's wait makes
// it a tunnel that is carried with the bytes the program sent already; a flag later
// than that leaves it out, and its program must see a reset, not a clean end.
struct SettingUp {
    const char* name;
    bool earlyDial;
    int flagDelayMs;
    bool carried;
};

void PrintTo(const SettingUp& row, std::ostream* out) { *out << row.name; }

class RestartSettingUp : public RestartMeet, public ::testing::WithParamInterface<SettingUp> {};

TEST_P(RestartSettingUp, ATunnelInItsSetUpAtTheStopIsCarriedOrReset) {
    addConfig(std::string("relay_early_dial=") + (GetParam().earlyDial ? "1" : "0") + "\n");
    startClient();
    ASSERT_TRUE(waitReady()) << clientOut();
    gate->command("startconn delay " + std::to_string(GetParam().flagDelayMs));
    FilledTunnel tunnel(mappedPort, 21);
    ASSERT_TRUE(tunnel.connected());
    // The program sends its first bytes and waits for the answer.
    ASSERT_TRUE(tunnel.push(1000));
    ASSERT_TRUE(waitUntil([&] { return countOf(box.workerLog(), "handleAccept| listenport=") >= 1; }, 10s));
    ASSERT_EQ(stopClient(), 0) << box.workerLog();
    gate->command("startconn delay 0");
    startClient();
    ASSERT_TRUE(waitReady()) << clientOut();
    if (GetParam().carried) {
        EXPECT_EQ(logCount("takeBack| ports=1| tunnels=1|"), 1u) << box.workerLog();
        EXPECT_TRUE(tunnel.drain(100000, 10s)) << tunnel.why;
        EXPECT_EQ(relay.connectionCount(), 1u);
    } else {
        EXPECT_EQ(logCount("unsettled=1|"), 1u) << box.workerLog();
        EXPECT_FALSE(tunnel.drain(1000, 10s));
        EXPECT_NE(tunnel.why, "end of stream") << "a cut must not look like an end\n"
                                               << box.workerLog();
        EXPECT_NE(tunnel.why, "time out") << "the program is told";
        for (std::size_t i = 0; i < relay.connectionCount(); ++i) {
            EXPECT_TRUE(relay.waitDone(i, 10s)) << "no relay connection is left open";
        }
    }
    EXPECT_TRUE(roundTrip(mappedPort, 10000, 22)) << "the port serves on";
}

INSTANTIATE_TEST_SUITE_P(Flags, RestartSettingUp,
                         ::testing::Values(SettingUp{"inTime_direct", false, 300, true},
                                           SettingUp{"inTime_earlyDial", true, 300, true},
                                           SettingUp{"tooLate_direct", false, 6000, false},
                                           SettingUp{"tooLate_earlyDial", true, 6000, false}),
                         [](const ::testing::TestParamInfo<SettingUp>& info) {
                             return std::string(info.param.name);
                         });


// A tunnel whose relay has ended while its program has not read the last bytes: the
// local side lingers, is not carried, and the program, reading only after the stop,
// still gets every byte and then the end of stream (or a reset it can see, never a
// short clean end).
TEST_F(RestartMeet, ALingeringLocalSideAtTheStopEndsWholeOrWithAReset) {
    // More than the program's socket takes unread, less than the queues on the way hold.
    const std::uint64_t download = 2u << 20;
    relay.setScript({relay_step::Send(relay_peer::answer('b', "R")), relay_step::Source(download),
                     relay_step::End()});
    startClient();
    ASSERT_TRUE(waitReady()) << clientOut();

    std::atomic<bool> stopped{false};
    LocalPlan plan;
    plan.readWhen = [&] { return stopped.load(); };
    plan.limit = 60s;
    LocalEnd end;
    std::thread program([&] { end = talkThrough(mappedPort, plan); });
    // The relay has sent all and ended; the program has not read it yet.
    RunResult status;
    const bool lingers = waitUntil(
        [&] {
            status = box.run({"status"});
            return logCount("handle_proxy_read|") > 0 &&
                   status.out.find("Lingering sockets: 1") != std::string::npos;
        },
        10s);
    EXPECT_TRUE(lingers) << status.out << box.workerLog();
    EXPECT_EQ(stopClient(), 0) << box.workerLog();
    stopped = true;
    startClient();
    program.join();
    EXPECT_EQ(logCount("handOver| ports=1| tunnels=0|"), 1u) << box.workerLog();
    if (end.how == LocalEnd::eof) {
        EXPECT_EQ(end.received, download) << "a clean end after a short answer";
        EXPECT_EQ(end.digest, digestOf(relay_peer::pattern(0, download)));
    } else {
        EXPECT_EQ(end.how, LocalEnd::reset) << nameOf(end.how) << " after " << end.received;
    }
    EXPECT_TRUE(relay.waitDone(0, 10s)) << "the relay connection ends";
    ASSERT_TRUE(waitReady()) << clientOut();
    EXPECT_TRUE(waitUntil([&] { return store.count() == 0; }, 5s));
}


// A drain (the port closed, the tunnels left to end) cut short by a restart: the
// tunnel that was draining is carried on, and the next instance opens the port
// again on the gate's order, as after any start.
TEST_F(RestartMeet, ADrainBeforeARestartCarriesItsTunnelAndTheNextInstanceOpensThePort) {
    startClient();
    ASSERT_TRUE(waitReady()) << clientOut();
    FilledTunnel carried(mappedPort, 40);
    ASSERT_TRUE(carried.connected());
    ASSERT_TRUE(carried.drain(1000, 10s)) << carried.why;
    const RunResult drain = box.run({"drain", "1"});
    EXPECT_EQ(drain.status, 1) << "a tunnel still runs: " << drain.out << drain.err;
    EXPECT_FALSE(roundTrip(mappedPort, 10, 41)) << "the port is closed by the drain";
    ASSERT_EQ(stopClient(), 0);
    EXPECT_EQ(logCount("handOver| ports=0| tunnels=1|"), 1u) << box.workerLog();

    startClient();
    ASSERT_TRUE(waitReady()) << clientOut();
    EXPECT_TRUE(carried.drain(100000, 10s)) << carried.why;
    EXPECT_TRUE(roundTrip(mappedPort, 10000, 42));
    EXPECT_EQ(relay.connectionCount(), 2u);
}


// TLS tunnels cannot be carried: at a restart a quiet one ends as at any stop, the
// relay reading close_notify and the program the end of stream after every byte,
// while the port goes on to the next instance.
TEST_F(RestartMeet, AQuietTlsTunnelEndsWithCloseNotifyAndThePortIsCarried) {
    test_pki pki("restart");
    test_pki::request r;
    r.commonName = "relay.test";
    r.ipAddresses = {"127.0.0.1"};
    const test_pki::issued cert = pki.issue(r);
    std::string error;
    auto ctx = tls_server_context::make(cert.cert, cert.key, "", error);
    ASSERT_TRUE(ctx) << error;
    relay_peer tlsRelay(ctx);
    tlsRelay.setScript({relay_step::Send(relay_peer::answer('b', "R")), relay_step::Echo()});
    writeGateIni(tlsRelay.port());
    gate = startGate("tls", &box.port);
    box.writeConfig();
    addConfig("relay_tls=1\nrelay_ca_file=" + pki.caFile() + "\n");
    startClient();
    ASSERT_TRUE(waitReady()) << clientOut();
    FilledTunnel tunnel(mappedPort, 50);
    ASSERT_TRUE(tunnel.connected());
    ASSERT_TRUE(tunnel.drain(100000, 10s)) << tunnel.why << box.workerLog();
    // Quiet for as long as a stop asks before it ends a tunnel cleanly.
    std::this_thread::sleep_for(2100ms);
    ASSERT_EQ(stopClient(), 0) << box.workerLog();
    EXPECT_EQ(logCount("handOver| ports=1| tunnels=0| left_out=0| not_carried=1|"), 1u)
        << box.workerLog();
    ASSERT_TRUE(tlsRelay.waitDone(0, 10s));
    EXPECT_EQ(tlsRelay.info(0).client_end, "eof") << "close_notify";
    EXPECT_EQ(tlsRelay.info(0).received_count, 100000u);
    EXPECT_EQ(tunnel.end(5s), "end of stream");

    startClient();
    ASSERT_TRUE(waitReady()) << clientOut();
    EXPECT_TRUE(roundTrip(mappedPort, 10000, 51)) << box.workerLog();
    EXPECT_EQ(tlsRelay.connectionCount(), 2u);
}


// The next instance logs in on the fallback gate, which orders another port: the
// inherited port waits for an order through the move to that gate and closes once
// the claim window after the login has passed; the carried tunnel goes on.
TEST_F(RestartMeet, AnInheritedPortTheFallbackGateDoesNotOrderClosesAfterTheClaimWindow) {
    startClient();
    ASSERT_TRUE(waitReady()) << clientOut();
    FilledTunnel carried(mappedPort, 60);
    ASSERT_TRUE(carried.connected());
    ASSERT_TRUE(carried.drain(1000, 10s)) << carried.why;
    ASSERT_EQ(stopClient(), 0);

    gate.reset();
    static const int otherPort = portForTheClient();
    std::string ini = readFile(box.dir + "/gate.ini");
    const std::string map = "map1=" + std::to_string(mappedPort);
    writeFile(box.dir + "/gate.ini",
              ini.replace(ini.find(map), map.size(), "map1=" + std::to_string(otherPort)));
    int secondPort = 0;
    std::unique_ptr<PeerProcess> second = startGate("second", &secondPort);
    addConfig("gate_fallback=127.0.0.1:" + std::to_string(secondPort) + "\n");
    startClient();
    const std::string opened = "localport(" + std::to_string(otherPort) + ")";
    ASSERT_TRUE(waitUntil([&] { return countOf(clientOut(), opened) == 1; }, 30s)) << clientOut();
    const auto loggedIn = std::chrono::steady_clock::now();
    EXPECT_TRUE(roundTrip(otherPort, 10000, 61));
    const int waiting = connectTo(mappedPort);
    EXPECT_GE(waiting, 0) << "the inherited port still listens after the move";
    const char* const closed = "inherited port not claimed after the login";
    EXPECT_EQ(logCount(closed), 0u) << "not before the window";
    EXPECT_TRUE(waitUntil([&] { return logCount(closed) == 1; }, 40s)) << box.workerLog();
    EXPECT_GE(std::chrono::steady_clock::now() - loggedIn, 29s);
    EXPECT_LT(connectTo(mappedPort), 0) << "the port is closed";
    if (waiting >= 0) ::close(waiting);
    EXPECT_TRUE(carried.drain(100000, 10s)) << carried.why;
}

}  // namespace
