#pragma once

// The fixture of the end-to-end suites: a whole stack of client, gate and relay.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "client_sandbox.h"
#include "echo_server.h"
#include "far_ends.h"
#include "fault_proxy.h"
#include "peer_process.h"
#include "text_file.h"

namespace client_test {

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

    // Starts the relay, the proxies and the gate that l asks for, and writes the
    // client's configuration; the client itself starts with startClient().
    void build(const Layout& l);

    // A fault proxy on listenPort (0: one the kernel picks) to target.
    static std::unique_ptr<fault_proxy> startProxy(int listenPort, int target);

    // A new devgate process on the gate port; with external far ends, its flags start
    // with a prefix of their own, so that no flag is handed out twice.
    void startGate();

    // Far ends for the next n tunnels of the current gate, to target (0: the first
    // mapping's target).
    void farEndsFor(size_t n, int target = 0);

    // The client in the foreground, logged in and its mapping ready.
    void startClient();
    std::string clientOut() const { return readFile(box.dir + "/fg.out"); }
    std::string clientErr() const { return readFile(box.dir + "/fg.err"); }
    bool waitClient(const std::string& needle, size_t times = 1,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    std::string readyText() const;
    // A round trip of n bytes through a new tunnel (with its far end, when the test
    // plays them).
    bool freshTunnelWorks(size_t n, unsigned seed);

    // SIGINT, a clean "exit." and status 0: under the sanitizers also no leak and no
    // report of any kind.
    void stopClientCleanly();
    void TearDown() override;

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
