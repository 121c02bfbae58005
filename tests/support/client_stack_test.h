#pragma once

// The fixture of the end-to-end suites: a whole stack of client, gate and relay.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "client_sandbox.h"
#include "echo_server.h"
#include "far_ends.h"
#include "fault_proxy.h"
#include "log_text.h"
#include "peer_process.h"
#include "text_file.h"
#include "tunnel_traffic.h"
#include "unused_port.h"
#include "util.h"
#include "wait_until.h"

namespace client_test {

using namespace std::chrono_literals;

// A sandboxed client in the foreground with its own devrelay and devgate (user demo,
// one mapping to the echo server, a second one where asked); a fault proxy on the
// gate link or the relay path where the scenario asks for one. With external far ends
// the gate hands out the flags <flagBase><n>-0, -1, ... and the test plays the far ends.
class ClientStackTest : public ::testing::Test {
protected:
    struct Layout {
        bool gateViaProxy = false;
        bool relayViaProxy = false;
        bool externalFarEnds = true;  // the test plays the far ends (flags P0, P1, ...)
        int target = 0;               // the mapping's target port; 0: the echo server
        int secondTarget = 0;         // a second mapping (mappedPort2) to this port; 0: none
        bool metrics = false;         // the client serves its metrics on metricsPort
    };

    void build(const Layout& l) {
        layout = l;
        mappedPort = unusedPort();
        mappedPort2 = unusedPort();
        gatePort = l.gateViaProxy ? unusedPort() : box.port;
        targetPort = l.target ? l.target : echo.port();
        relay = std::make_unique<PeerProcess>(
            box.dir, "devrelay", std::vector<std::string>{"--listen", "127.0.0.1:0"});
        relayPort = relay->listenPort();
        ASSERT_NE(relayPort, 0) << relay->output();
        int advertisedRelay = relayPort;
        if (l.relayViaProxy) {
            relayProxy = startProxy(0, relayPort);
            advertisedRelay = relayProxy->endpoint().port();
        }
        if (l.gateViaProxy) gateProxy = startProxy(box.port, gatePort);
        box.writeConfig();
        if (l.metrics) {
            metricsPort = unusedPort();
            std::ofstream(box.dir + "/client.conf", std::ios::app)
                << "metrics_listen=127.0.0.1:" << metricsPort << "\n";
        }
        writeFile(box.dir + "/gate.ini",
                  "[gate]\nlisten_ip=127.0.0.1\nlisten_port=" + std::to_string(gatePort) +
                      "\nrelay_ip=127.0.0.1\nrelay_port=" + std::to_string(advertisedRelay) +
                      "\n[user.demo]\npassword_md5=" + util::getmd5(password) +
                      "\nmap1=" + std::to_string(mappedPort) + " 127.0.0.1 " +
                      std::to_string(targetPort) + "\n" +
                      (l.secondTarget ? "map2=" + std::to_string(mappedPort2) + " 127.0.0.1 " +
                                            std::to_string(l.secondTarget) + "\n"
                                      : std::string()));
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
            flagPrefix = flagBase + std::to_string(gatesStarted) + "-";
            flagsGranted = 0;
            gate->command("startconn external " + flagPrefix);
        }
        ++gatesStarted;
    }

    // Far ends for the next n tunnels of the current gate, to target (0: the first
    // mapping's target).
    void farEndsFor(size_t n, int target = 0) {
        for (size_t i = 0; i < n; ++i) {
            far.start(flagPrefix + std::to_string(flagsGranted++), relayPort,
                      target ? target : targetPort);
        }
    }

    void startClient() {
        client = box.spawn({"-d", "demo", password}, "", "fg.out", "fg.err");
        ASSERT_TRUE(waitClient("login successful.\n")) << clientOut();
        ASSERT_TRUE(waitClient(readyText())) << clientOut();
    }
    std::string clientOut() const { return readFile(box.dir + "/fg.out"); }
    std::string clientErr() const { return readFile(box.dir + "/fg.err"); }
    bool waitClient(const std::string& needle, size_t times = 1,
                    std::chrono::milliseconds timeout = 10s) const {
        return waitUntil([&] { return countOf(clientOut(), needle) >= times; }, timeout);
    }
    std::string readyText() const {
        return "localport(" + std::to_string(mappedPort) +
               ") transfer to remote server(127.0.0.1:" + std::to_string(targetPort) +
               ") is ready\n";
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
            std::fprintf(
                stderr, "---- client log (last 8 KiB) ----\n%s\n---- client stderr ----\n%s\n",
                log.substr(log.size() > 8192 ? log.size() - 8192 : 0).c_str(), clientErr().c_str());
        }
        if (client > 0) {
            ::kill(client, SIGKILL);
            ClientSandbox::waitExit(client, 5s);
        }
    }

    std::string password = "stack-password";
    std::string flagBase = "G";
    ClientSandbox box;
    EchoServer echo;
    FarEnds far;
    Layout layout;
    int mappedPort = 0;
    int mappedPort2 = 0;
    int metricsPort = 0;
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

}  // namespace client_test
