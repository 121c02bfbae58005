// The --start daemon keeps its ports and tunnels: a killed worker's ports never
// refuse, and --restart with a new binary renamed over the old one loses no port,
// no tunnel and no byte, with the new supervisor and worker running the new binary.
// The real client against devgate and devrelay, checksummed traffic both ways.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "client_sandbox.h"
#include "demo_gate.h"
#include "echo_server.h"
#include "peer_process.h"
#include "port_for_the_client.h"
#include "process/util.h"
#include "text_file.h"
#include "tunnel_traffic.h"
#include "wait_until.h"

namespace {

using namespace client_test;
using namespace std::chrono_literals;

const char* const kPassword = "handover-password";

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::size_t countOf(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// One echoed exchange on an open tunnel (fd from connectTo): true when the bytes
// came back unchanged within the deadline.
bool echoOn(int fd, unsigned seed) {
    std::string out(512, '\0');
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = patternByte(i, seed);
    std::string in;
    std::size_t sent = 0;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (in.size() < out.size()) {
        struct pollfd p{fd, static_cast<short>(POLLIN | (sent < out.size() ? POLLOUT : 0)), 0};
        const int left = msLeft(deadline);
        if (left == 0 || ::poll(&p, 1, left) <= 0) return false;
        if ((p.revents & POLLOUT) && sent < out.size()) {
            const ssize_t w = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (w < 0 && errno != EAGAIN) return false;
            if (w > 0) sent += static_cast<std::size_t>(w);
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[1024];
            const ssize_t r = ::recv(fd, buf, sizeof(buf), 0);
            if (r == 0 || (r < 0 && errno != EAGAIN)) return false;
            if (r > 0) in.append(buf, static_cast<std::size_t>(r));
        }
    }
    return in == out;
}

// New connections through the mapped port, one at a time, one every few
// milliseconds, each a checksummed exchange, until stopped: how many were served,
// refused by the port, or cut once connected; and the longest exchange.
class Churn {
public:
    explicit Churn(int port) {
        worker = std::thread([this, port] {
            unsigned seed = 0;
            while (!stopping.load()) {
                const auto from = std::chrono::steady_clock::now();
                const int fd = connectTo(port);
                const bool ok = fd >= 0 && echoOn(fd, ++seed);
                if (fd >= 0) ::close(fd);
                const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - from);
                if (took.count() > longestMs.load()) longestMs = took.count();
                if (ok) {
                    ++served;
                } else if (fd < 0) {
                    ++refused;
                } else {
                    ++cut;
                }
                std::this_thread::sleep_for(5ms);
            }
        });
    }
    ~Churn() { stop(); }
    void stop() {
        stopping = true;
        if (worker.joinable()) worker.join();
    }
    unsigned made() const { return served + refused + cut; }
    std::atomic<unsigned> served{0};
    std::atomic<unsigned> refused{0};
    std::atomic<unsigned> cut{0};
    std::atomic<long long> longestMs{0};

private:
    std::atomic<bool> stopping{false};
    std::thread worker;
};

class SupervisorHandover : public ::testing::Test {
protected:
    void SetUp() override {
        mappedPort = portForTheClient();
        relay = std::make_unique<PeerProcess>(
            box.dir, "devrelay", std::vector<std::string>{"--listen", "127.0.0.1:0"});
        const int relayPort = relay->listenPort();
        ASSERT_NE(relayPort, 0) << relay->output();
        box.port = portForTheClient();
        box.writeConfig();
        writeFile(box.dir + "/gate.ini",
                  demoGateIni(box.port, relayPort, kPassword, mappedPort, echo.port()));
        gate = std::make_unique<PeerProcess>(box.dir, "devgate",
                                             std::vector<std::string>{"-c", box.dir + "/gate.ini"});
        ASSERT_TRUE(gate->waitOutput("devgate listening on"));
        ASSERT_TRUE(box.startDaemon({"--start", "demo", kPassword}));
        ASSERT_TRUE(waitUntil([&] { return countOf(box.startOutput(), ready()) == 1; }, 10s))
            << box.startOutput();
    }
    std::string ready() const {
        return "localport(" + std::to_string(mappedPort) +
               ") transfer to remote server(127.0.0.1:" + std::to_string(echo.port()) +
               ") is ready\n";
    }
    static ino_t inodeOf(const std::string& path) {
        struct stat st;
        return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    }

    ClientSandbox box;
    EchoServer echo;
    int mappedPort = 0;
    std::unique_ptr<PeerProcess> relay;
    std::unique_ptr<PeerProcess> gate;
};

// The supervisor holds the port while no worker does: with the gate paused, so that
// the next worker cannot log in, connections made after the kill are not refused but
// wait in the port's queue, and the next worker serves every one of them once the
// gate answers. New connections every few milliseconds around it are none refused.
TEST_F(SupervisorHandover, KilledWorkersPortsNeverRefuse) {
    ASSERT_TRUE(gate->waitOutput("login ok user=demo"));
    Churn churn(mappedPort);
    ASSERT_TRUE(waitUntil([&] { return churn.served.load() >= 10; }, 10s));
    // Twice: the second worker holds the port it took over, not one it bound itself.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const pid_t worker = box.workerPid();
        ASSERT_GT(worker, 0);
        gate->signal(SIGSTOP);
        ::kill(worker, SIGKILL);
        ASSERT_TRUE(waitUntil([&] { return box.workerPid() > 0 && box.workerPid() != worker; }, 10s));
        std::vector<int> inTheGap;
        for (int i = 0; i < 5; ++i) {
            const int fd = connectTo(mappedPort);
            EXPECT_GE(fd, 0) << "connection " << i << " refused while no worker held the port";
            if (fd >= 0) inTheGap.push_back(fd);
        }
        gate->signal(SIGCONT);
        for (std::size_t i = 0; i < inTheGap.size(); ++i) {
            EXPECT_TRUE(echoOn(inTheGap[i], static_cast<unsigned>(500 + i))) << i;
            ::close(inTheGap[i]);
        }
        ASSERT_TRUE(gate->waitOutput("login ok user=demo", static_cast<size_t>(round) + 2));
        const unsigned before = churn.served.load();
        ASSERT_TRUE(waitUntil([&] { return churn.served.load() >= before + 20; }, 15s));
    }
    churn.stop();
    ::testing::Test::RecordProperty("longest_round_trip_ms", std::to_string(churn.longestMs.load()));
    std::printf("killed worker: %u connections, the longest round trip %lld ms\n", churn.made(),
                churn.longestMs.load());
    EXPECT_EQ(churn.refused.load(), 0u) << "of " << churn.made();
    // The one tunnel each worker was carrying when it was killed may die with it.
    EXPECT_LE(churn.cut.load(), 2u) << "of " << churn.made() << "\n" << box.workerLog();
    EXPECT_TRUE(contains(box.monitorLog(), "MON_STORE| parent_pid=")) << box.monitorLog();
}

// --restart after a new binary was renamed over the old one, as an upgrade does: a
// tunnel carrying data all along loses, doubles and reorders no byte; new
// connections every few milliseconds are none refused and each served; the new
// supervisor and its worker run the new binary.
TEST_F(SupervisorHandover, RestartWithANewBinaryKeepsPortsTunnelsAndBytes) {
    const pid_t oldSupervisor = box.supervisorPid();
    std::atomic<bool> midway{false};
    LocalPlan plan;
    // Long enough at the slow reader's pace to run through the restart.
    plan.upload = 24u << 20;
    plan.seed = 7;
    plan.halfCloseAfterUpload = true;
    plan.halfCloseOnceEchoed = true;
    plan.readPause = 5ms;
    plan.limit = 90s;
    plan.midway = [&] { midway = true; };
    LocalEnd carried;
    std::thread longTunnel([&] { carried = talkThrough(mappedPort, plan); });
    ASSERT_TRUE(waitUntil([&] { return midway.load(); }, 10s));
    Churn churn(mappedPort);
    ASSERT_TRUE(waitUntil([&] { return churn.served.load() >= 10; }, 10s));

    // The new binary: another file, renamed over the running one's path.
    const std::string next = box.dir + "/client.next";
    std::filesystem::copy_file(box.exe(), next);
    ASSERT_EQ(::rename(next.c_str(), box.exe().c_str()), 0);
    const ino_t newBinary = inodeOf(box.exe());

    const RunResult restart = box.run({"--restart", "demo", kPassword});
    EXPECT_EQ(restart.status, 0) << restart.out << restart.err;
    ASSERT_TRUE(waitUntil([&] { return box.workerPid() > 0; }, 10s));
    const pid_t supervisor = box.supervisorPid();
    EXPECT_NE(supervisor, oldSupervisor);
    EXPECT_FALSE(ClientSandbox::alive(oldSupervisor));
    for (const pid_t process : {supervisor, box.workerPid()}) {
        EXPECT_EQ(inodeOf("/proc/" + std::to_string(process) + "/exe"), newBinary) << process;
    }
    ASSERT_TRUE(gate->waitOutput("login ok user=demo", 2));
    const unsigned before = churn.served.load();
    ASSERT_TRUE(waitUntil([&] { return churn.served.load() >= before + 20; }, 15s));
    churn.stop();
    longTunnel.join();
    ::testing::Test::RecordProperty("longest_round_trip_ms", std::to_string(churn.longestMs.load()));
    std::printf("restart: %u connections, the longest round trip %lld ms\n", churn.made(),
                churn.longestMs.load());

    EXPECT_EQ(churn.refused.load(), 0u) << "of " << churn.made();
    // Each served: a connection accepted just before the stop becomes a tunnel before
    // the freeze, and is carried.
    EXPECT_EQ(churn.cut.load(), 0u) << "of " << churn.made() << "\n" << box.workerLog();
    EXPECT_EQ(carried.how, LocalEnd::eof) << nameOf(carried.how);
    EXPECT_EQ(carried.uploaded, plan.upload);
    EXPECT_EQ(carried.received, plan.upload);
    std::string sent;
    sent.reserve(plan.upload);
    for (std::size_t i = 0; i < plan.upload; ++i) sent.push_back(patternByte(i, plan.seed));
    EXPECT_EQ(carried.digest, digestOf(sent));
    // The tunnel went across, not around: it was handed over, not finished before.
    const std::string monitor = box.monitorLog();
    EXPECT_TRUE(contains(monitor, "MON_HANDOVER| parent_pid=" + std::to_string(oldSupervisor)))
        << monitor;
    const std::string log = box.workerLog();
    for (const std::string step : {"handOver| ports=1| tunnels=", "takeBack| ports=1| tunnels="}) {
        EXPECT_EQ(countOf(log, step), 1u) << step << "\n" << log;
        EXPECT_EQ(countOf(log, step + "0|"), 0u) << step << "\n" << log;
    }
}

// A --restart that carries more descriptors than the invoking shell's open-file limit
// allows (each idle tunnel is two sockets): the new instance takes every one of them,
// and every tunnel goes on.
TEST_F(SupervisorHandover, RestartCarriesMoreTunnelsThanTheShellsFileLimit) {
    const std::size_t kTunnels = 150;
    const rlim_t kShellLimit = 256;
    std::vector<int> tunnels;
    for (std::size_t i = 0; i < kTunnels; ++i) {
        const int fd = connectTo(mappedPort);
        ASSERT_GE(fd, 0);
        tunnels.push_back(fd);
        ASSERT_TRUE(echoOn(fd, static_cast<unsigned>(i))) << i;
    }
    const pid_t oldSupervisor = box.supervisorPid();
    const auto restartBegan = std::chrono::steady_clock::now();
    const pid_t restart = ::fork();
    if (restart == 0) {
        struct rlimit lim;
        ::getrlimit(RLIMIT_NOFILE, &lim);
        lim.rlim_cur = kShellLimit;
        ::setrlimit(RLIMIT_NOFILE, &lim);
        const int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, 0);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        for (int fd = 3; fd < 20000; ++fd) ::close(fd);
        const std::string exe = box.exe();
        ::execl(exe.c_str(), exe.c_str(), "--restart", "demo", kPassword, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_EQ(ClientSandbox::waitExit(restart, 90s), 0);
    const auto restartTook = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - restartBegan);
    ::testing::Test::RecordProperty("restart_ms", std::to_string(restartTook.count()));
    std::printf("restart with %zu tunnels: the invocation took %lld ms\n", kTunnels,
                static_cast<long long>(restartTook.count()));
    ASSERT_TRUE(waitUntil([&] { return box.workerPid() > 0 && box.supervisorPid() != oldSupervisor; }, 10s));
    ASSERT_TRUE(waitUntil([&] { return contains(box.workerLog(), "takeBack| ports=1| tunnels="); }, 10s));
    EXPECT_TRUE(contains(box.workerLog(),
                         "takeBack| ports=1| tunnels=" + std::to_string(kTunnels) + "| not_resumed=0|"))
        << box.monitorLog();
    std::size_t goOn = 0;
    for (std::size_t i = 0; i < tunnels.size(); ++i) {
        if (echoOn(tunnels[i], static_cast<unsigned>(1000 + i))) ++goOn;
        ::close(tunnels[i]);
    }
    EXPECT_EQ(goOn, kTunnels);
}

}  // namespace
