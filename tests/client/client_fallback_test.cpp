// The client with a second gate (gate_fallback): the first gate down at the start,
// and the first gate killed under a running tunnel. Real client binary, two devgates
// and a devrelay on loopback; the test plays the tunnels' far ends, so that they
// outlive a gate that is killed.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "client_stack_test.h"
#include "echo_stream.h"
#include "json_check.h"
#include "log_text.h"
#include "metrics_scrape.h"
#include "peer_process.h"
#include "scenario_figures.h"
#include "text_file.h"
#include "tunnel_traffic.h"
#include "process/reload_outcome.h"
#include "process/util.h"
#include "wait_until.h"

namespace {

using namespace client_test;
using std::chrono::steady_clock;

class Fallback : public ClientStackTest {
protected:
    Fallback() { password = "fallback-password"; }

    // Another gate with the same user and mapping as the first, its own port and
    // flags (prefix); its port in *port.
    std::unique_ptr<PeerProcess> startOtherGate(const std::string& name, const std::string& prefix,
                                                int* port) {
        const std::string dir = box.dir + "/" + name;
        std::filesystem::create_directories(dir);
        std::string ini = readFile(box.dir + "/gate.ini");
        const std::string listen = "listen_port=" + std::to_string(gatePort);
        ini.replace(ini.find(listen), listen.size(), "listen_port=0");
        writeFile(dir + "/gate.ini", ini);
        auto peer = std::make_unique<PeerProcess>(dir, "devgate",
                                                  std::vector<std::string>{"-c", dir + "/gate.ini"});
        EXPECT_TRUE(peer->waitOutput("devgate listening on"));
        *port = peer->listenPort();
        EXPECT_NE(*port, 0) << peer->output();
        peer->command("startconn external " + prefix);
        return peer;
    }
    // The second gate, which the client's configuration names in gate_fallback.
    void startSecondGate() {
        second = startOtherGate("second", "S-", &secondPort);
        baseConf = readFile(box.dir + "/client.conf");
        std::ofstream(box.dir + "/client.conf", std::ios::app)
            << "gate_fallback=127.0.0.1:" << secondPort << "\n";
    }
    // A round trip through a new tunnel granted by the gate whose flags start so.
    bool tunnelThrough(const std::string& prefix, size_t n, unsigned seed) {
        far.start(prefix + std::to_string(flagsOf[prefix]++), relayPort, targetPort);
        return roundTrip(mappedPort, n, seed);
    }
    bool tunnelThroughSecond(size_t n, unsigned seed) { return tunnelThrough("S-", n, seed); }
    std::string metric(const std::string& name) {
        const std::map<std::string, std::string> samples = scrape(metricsPort);
        const auto it = samples.find(name);
        return it == samples.end() ? std::string() : it->second;
    }

    std::unique_ptr<PeerProcess> second;
    int secondPort = 0;
    std::map<std::string, size_t> flagsOf;
    std::string baseConf;  // client.conf without gate_fallback
};

// Nothing on the first gate's port at the start: three connects a second apart fail,
// and the client logs in on the second gate within the first 3 s, which then carries
// tunnels and is the gate the metrics and `client status` name.
TEST_F(Fallback, FirstGateDownAtTheStart) {
    Layout l;
    l.metrics = true;
    build(l);
    gate->signal(SIGKILL);
    gate.reset();
    startSecondGate();
    const auto started = steady_clock::now();
    client = box.spawn({"-d", "demo", password}, "", "fg.out", "fg.err");
    ASSERT_TRUE(waitClient("login successful.\n")) << clientOut();
    const long loggedIn = msSince(started);
    EXPECT_LT(loggedIn, kSanitized ? 5000 : 3000);
    ASSERT_TRUE(waitClient(readyText())) << clientOut();
    EXPECT_TRUE(tunnelThroughSecond(64 << 10, 3));

    const std::string second = "127.0.0.1:" + std::to_string(secondPort);
    EXPECT_EQ(metric("client_gate_info{address=\"" + second + "\"}"), "1");
    EXPECT_EQ(metric("client_gate_failovers_total"), "1");
    const RunResult status = box.run({"status"});
    EXPECT_NE(status.out.find(second + " (in use)"), std::string::npos) << status.out;
    const RunResult doc = box.run({"status", "--json"});
    EXPECT_TRUE(JsonCheck::valid(doc.out)) << doc.out;
    EXPECT_NE(doc.out.find("\"gates\":[\"127.0.0.1:" + std::to_string(gatePort) + "\",\"" +
                           second + "\"],\"gate_in_use\":\"" + second + "\""),
              std::string::npos)
        << doc.out;
    EXPECT_EQ(countOf(box.workerLog(), "connect failed"), 3u);
    stopClientCleanly();
    reportFigures("fallback-first-down", {{"login_ms", std::to_string(loggedIn)}});
}

// The first gate killed (SIGKILL) under a running tunnel: the tunnel carries on,
// every byte checked; the client logs in on the second gate once the lost link and
// two connects have failed, and new tunnels go through it.
TEST_F(Fallback, FirstGateKilledUnderARunningTunnel) {
    Layout l;
    l.metrics = true;
    build(l);
    startSecondGate();
    startClient();
    farEndsFor(1);
    EchoStream stream(mappedPort, 11);
    ASSERT_TRUE(stream.waitChecked(256 << 10)) << stream.why();
    EXPECT_EQ(metric("client_gate_info{address=\"127.0.0.1:" + std::to_string(gatePort) + "\"}"),
              "1");

    gate->signal(SIGKILL);
    const auto killed = steady_clock::now();
    ASSERT_TRUE(waitClient("login successful.\n", 2, std::chrono::seconds(10))) << clientOut();
    const long moved = msSince(killed);
    // The loss is seen at once; two failed connects follow, a second apart each.
    EXPECT_LT(moved, kSanitized ? 6000 : 4000);
    ASSERT_TRUE(waitClient(readyText(), 2)) << clientOut();
    EXPECT_TRUE(tunnelThroughSecond(64 << 10, 5));

    const uint64_t before = stream.checked();
    EXPECT_TRUE(stream.waitChecked(before + (256 << 10))) << stream.why();
    stream.stop();
    EXPECT_FALSE(stream.failed()) << stream.why();
    EXPECT_EQ(metric("client_gate_info{address=\"127.0.0.1:" + std::to_string(secondPort) + "\"}"),
              "1");
    EXPECT_EQ(metric("client_gate_failovers_total"), "1");
    stopClientCleanly();
    reportFigures("fallback-first-killed", {{"relogin_ms", std::to_string(moved)},
                                            {"bytes_checked", std::to_string(stream.checked())}});
}

// A reload that names other fallback gates takes effect on the first gate's link (it
// is re-established there, its ports and the tunnel stay): when that gate dies, the
// client moves to the gate the new list names, not to the old one.
TEST_F(Fallback, ReloadedListIsTheOneFollowed) {
    build(Layout());
    const std::string runtime = box.dir + "/runtime";
    std::filesystem::create_directories(runtime);
    box.env.push_back("RUNTIME_DIRECTORY=" + runtime);
    const std::string outcomeFile = reload_outcome::pathIn(runtime);
    startSecondGate();
    int thirdPort = 0;
    auto third = startOtherGate("third", "T-", &thirdPort);
    startClient();
    farEndsFor(1);
    EchoStream stream(mappedPort, 13);
    ASSERT_TRUE(stream.waitChecked(64 << 10)) << stream.why();

    writeFile(box.dir + "/client.conf",
              baseConf + "gate_fallback=127.0.0.1:" + std::to_string(thirdPort) + "\n");
    const std::string before = reload_outcome::snapshot(outcomeFile);
    ::kill(client, SIGHUP);
    reload_outcome::answer outcome;
    ASSERT_TRUE(reload_outcome::await(outcomeFile, before, std::chrono::seconds(10), outcome));
    EXPECT_TRUE(outcome.applied) << testing::PrintToString(outcome.problems);
    ASSERT_TRUE(waitClient("login successful.\n", 2)) << clientOut();
    EXPECT_EQ(countOf(clientOut(), "localport(" + std::to_string(mappedPort) + ") stopped."), 0u);

    gate->signal(SIGKILL);
    ASSERT_TRUE(waitClient("login successful.\n", 3, std::chrono::seconds(10))) << clientOut();
    EXPECT_NE(countOf(third->output(), "login ok"), 0u) << third->output();
    EXPECT_EQ(countOf(second->output(), "login "), 0u) << second->output();
    ASSERT_TRUE(waitClient(readyText(), 2)) << clientOut();
    EXPECT_TRUE(tunnelThrough("T-", 32 << 10, 17));
    const uint64_t carried = stream.checked();
    EXPECT_TRUE(stream.waitChecked(carried + (64 << 10))) << stream.why();
    stream.stop();
    EXPECT_FALSE(stream.failed()) << stream.why();
    stopClientCleanly();
}

// A first gate that refuses the credentials ends the start as without a second gate:
// failover is not for wrong passwords.
TEST_F(Fallback, WrongPasswordEndsTheStartOnTheFirstGate) {
    build(Layout());
    startSecondGate();
    client = box.spawn({"-d", "demo", "not-the-password"}, "", "fg.out", "fg.err");
    EXPECT_EQ(ClientSandbox::waitExit(client, std::chrono::seconds(20)), 2) << clientErr();
    client = -1;
    EXPECT_NE(clientOut().find("login failed| msg="), std::string::npos) << clientOut();
    EXPECT_EQ(countOf(second->output(), "login "), 0u) << second->output();
}

}  // namespace
