/*
 * Wires client, gate, relay and optional fault proxies together over loopback ports for the
 * end-to-end tests. A test calls build, then startClient, then sends traffic through mappedPort,
 * and checks the ending with stopClientCleanly. Progress is read from the client's output file,
 * polled by waitClient. With external far ends, startGate sets a flag prefix and farEndsFor uses
 * up its numbers in order, so far ends must be started in step with the tunnels the client opens.
 */
#include "client_stack_test.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "log_text.h"
#include "tunnel_traffic.h"
#include "port_for_the_client.h"
#include "process/util.h"
#include "wait_until.h"

namespace client_test {

void ClientStackTest::build(const Layout& l) {
    layout = l;
    mappedPort = portForTheClient();
    mappedPort2 = portForTheClient();
    // Tests restart the gate on the same port while the client keeps its settings.
    gatePort = portForTheClient();
    if (!l.gateViaProxy) box.port = gatePort;
    targetPort = l.target ? l.target : echo.port();
    relay = std::make_unique<PeerProcess>(box.dir, "devrelay",
                                          std::vector<std::string>{"--listen", "127.0.0.1:0"});
    relayPort = relay->listenPort();
    // A failed ASSERT leaves only this function, so a test must check for fatal failures before it
    // goes on.
    ASSERT_NE(relayPort, 0) << relay->output();
    // Only the port the gate advertises moves to the proxy; far ends still connect to relayPort
    // directly.
    int advertisedRelay = relayPort;
    if (l.relayViaProxy) {
        relayProxy = startProxy(0, relayPort);
        advertisedRelay = relayProxy->endpoint().port();
    }
    if (l.gateViaProxy) {
        // The gate is not up yet, but its port is already fixed, so the proxy can be aimed at it
        // and the client's configuration written.
        gateProxy = startProxy(0, gatePort);
        box.port = gateProxy->endpoint().port();
    }
    box.writeConfig();
    if (l.metrics) {
        metricsPort = portForTheClient();
        // Appended after writeConfig, which would otherwise overwrite the line.
        std::ofstream(box.dir + "/client.conf", std::ios::app)
            << "metrics_listen=127.0.0.1:" << metricsPort << "\n";
    }
    writeFile(box.dir + "/gate.ini",
              "[gate]\nlisten_ip=127.0.0.1\nlisten_port=" + std::to_string(gatePort) +
                  "\nrelay_ip=127.0.0.1\nrelay_port=" + std::to_string(advertisedRelay) +
                  "\n[user.demo]\npassword_md5=" + util::getmd5(password) + "\nmap1=" +
                  std::to_string(mappedPort) + " 127.0.0.1 " + std::to_string(targetPort) + "\n" +
                  (l.secondTarget ? "map2=" + std::to_string(mappedPort2) + " 127.0.0.1 " +
                                        std::to_string(l.secondTarget) + "\n"
                                  : std::string()));
    startGate();
}

std::unique_ptr<fault_proxy> ClientStackTest::startProxy(int listenPort, int target) {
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

void ClientStackTest::startGate() {
    // The new process is created before the assignment releases the old one, so on a restart the
    // old gate must have given up gatePort by then.
    gate = std::make_unique<PeerProcess>(box.dir, "devgate",
                                         std::vector<std::string>{"-c", box.dir + "/gate.ini"});
    ASSERT_TRUE(gate->waitOutput("devgate listening on"));
    if (layout.externalFarEnds) {
        // With flagBase "G" the first gate grants G0-0, G0-1 and the second starts again at G1-0.
        flagPrefix = flagBase + std::to_string(gatesStarted) + "-";
        flagsGranted = 0;
        gate->command("startconn external " + flagPrefix);
    }
    ++gatesStarted;
}

void ClientStackTest::farEndsFor(size_t n, int target) {
    for (size_t i = 0; i < n; ++i) {
        // Numbering goes on between calls: after farEndsFor(2), the next far end takes number 2.
        far.start(flagPrefix + std::to_string(flagsGranted++), relayPort,
                  target ? target : targetPort);
    }
}

void ClientStackTest::startClient() {
    client = box.spawn({"-d", "demo", password}, "", "fg.out", "fg.err");
    ASSERT_TRUE(waitClient("login successful.\n")) << clientOut();
    ASSERT_TRUE(waitClient(readyText())) << clientOut();
}

bool ClientStackTest::waitClient(const std::string& needle, size_t times,
                                 std::chrono::milliseconds timeout) const {
    // Counts over the whole output since the client started, so waiting for a second login needs
    // times = 2, not a new call with 1.
    return waitUntil([&] { return countOf(clientOut(), needle) >= times; }, timeout);
}

std::string ClientStackTest::readyText() const {
    return "localport(" + std::to_string(mappedPort) +
           ") transfer to remote server(127.0.0.1:" + std::to_string(targetPort) + ") is ready\n";
}

bool ClientStackTest::freshTunnelWorks(size_t n, unsigned seed) {
    // The far end is started before the round trip, which needs it to answer.
    if (layout.externalFarEnds) farEndsFor(1);
    return roundTrip(mappedPort, n, seed);
}

void ClientStackTest::stopClientCleanly() {
    ::kill(client, SIGINT);
    // A client still running after 20 seconds is killed and gives -1, which fails here.
    EXPECT_EQ(ClientSandbox::waitExit(client, 20s), 0) << clientErr();
    EXPECT_NE(clientOut().find("exit.\n"), std::string::npos);
    EXPECT_EQ(clientErr().find("Sanitizer"), std::string::npos) << clientErr();
    // Keeps TearDown from killing a pid already reaped, which the system may have given to another
    // process.
    client = -1;
}

void ClientStackTest::TearDown() {
    if (HasFailure()) {
        // What the client saw, for the failure's reader: the end of its log.
        const std::string log = box.workerLog();
        std::fprintf(stderr, "---- client log (last 8 KiB) ----\n%s\n---- client stderr ----\n%s\n",
                     log.substr(log.size() > 8192 ? log.size() - 8192 : 0).c_str(),
                     clientErr().c_str());
    }
    // Reached with a live client when a test stopped early. It is reaped here, before the
    // sandbox's destructor removes the directory it writes to.
    if (client > 0) {
        ::kill(client, SIGKILL);
        ClientSandbox::waitExit(client, 5s);
    }
}

}  // namespace client_test
