// The real client binary against the reference gate and relay (devgate, devrelay)
// on loopback, with a target server of the test's own at the far end.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "client_sandbox.h"
#include "demo_gate.h"
#include "loopback_socket.h"
#include "echo_server.h"
#include "log_text.h"
#include "metrics_scrape.h"
#include "peer_process.h"
#include "scenario_figures.h"
#include "test_pki.h"
#include "text_file.h"
#include "tunnel_traffic.h"
#include "port_for_the_client.h"
#include "process/util.h"
#include "wait_until.h"

namespace {

using namespace client_test;
namespace asio = boost::asio;
using asio::ip::tcp;
using client_test::ClientSandbox;
using client_test::RunResult;
using client_test::readFile;
using client_test::writeFile;

const char* const kPassword = "demo-password";

// A sandboxed client with its own devrelay and devgate (user demo, one mapping).
class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        mappedPort = portForTheClient();
        // The gate comes back on the same port in TLS mode.
        box.port = portForTheClient();
        relay = std::make_unique<PeerProcess>(
            box.dir, "devrelay", std::vector<std::string>{"--listen", "127.0.0.1:0"});
        relayPort = relay->listenPort();
        ASSERT_NE(relayPort, 0) << relay->output();
        box.writeConfig();
        writeFile(box.dir + "/gate.ini",
                  demoGateIni(box.port, relayPort, kPassword, mappedPort, echo.port()));
        startGate();
    }
    void startGate() {
        gate = std::make_unique<PeerProcess>(box.dir, "devgate",
                                             std::vector<std::string>{"-c", box.dir + "/gate.ini"});
        ASSERT_TRUE(gate->waitOutput("devgate listening on"));
    }
    // devgate again, in TLS mode with cert.
    void restartGateWithTls(const test_pki::issued& cert) {
        gate.reset();
        std::string ini = readFile(box.dir + "/gate.ini");
        ini.insert(ini.find("[user.demo]"),
                   "tls_cert_file=" + cert.cert + "\ntls_key_file=" + cert.key + "\n");
        writeFile(box.dir + "/gate.ini", ini);
        startGate();
        ASSERT_TRUE(gate->waitOutput("devgate speaks TLS"));
    }
    // The client in the foreground, as `client -d demo PASSWORD`.
    pid_t startForeground(const std::string& password = kPassword) {
        return box.spawn({"-d", "demo", password}, "", "fg.out", "fg.err");
    }
    std::string clientOut() const { return readFile(box.dir + "/fg.out"); }
    bool waitClient(const std::string& needle, size_t times = 1,
                    std::chrono::milliseconds timeout = 10s) const {
        return waitUntil([&] { return countOf(clientOut(), needle) >= times; }, timeout);
    }
    std::string ready(int port, int target) const {
        return "localport(" + std::to_string(port) + ") transfer to remote server(127.0.0.1:" +
               std::to_string(target) + ") is ready\n";
    }
    int stopWithSigint(pid_t pid) {
        ::kill(pid, SIGINT);
        return ClientSandbox::waitExit(pid, 10s);
    }

    ClientSandbox box;
    EchoServer echo;
    int mappedPort = 0;
    int relayPort = 0;
    std::unique_ptr<PeerProcess> relay;
    std::unique_ptr<PeerProcess> gate;
};

TEST_F(EndToEnd, ForegroundSessionCarriesDataAndFollowsTheGate) {
    const pid_t client = startForeground();
    ASSERT_TRUE(waitClient("login successful.\n")) << clientOut();
    ASSERT_TRUE(waitClient(ready(mappedPort, echo.port()))) << clientOut();

    // 10 MiB each way, unchanged, and several tunnels at once.
    EXPECT_TRUE(roundTrip(mappedPort, 10u << 20, 1));
    {
        std::atomic<int> good{0};
        std::vector<std::thread> tunnels;
        for (unsigned t = 0; t < 4; ++t) {
            tunnels.emplace_back([&, t] { good += roundTrip(mappedPort, 1u << 20, 10 + t) ? 1 : 0; });
        }
        for (auto& t : tunnels) t.join();
        EXPECT_EQ(good, 4);
    }

    // Listen orders: reopen with a new target, a port in use, an unknown opttype, close,
    // and close of a port that was never opened.
    EchoServer other;
    gate->command("listen demo " + std::to_string(mappedPort) + " 127.0.0.1 " +
                  std::to_string(other.port()));
    ASSERT_TRUE(waitClient(ready(mappedPort, other.port())));
    EXPECT_NE(clientOut().find("port(" + std::to_string(mappedPort) + ") to (127.0.0.1:" +
                               std::to_string(echo.port()) + ")is already listening.\n"),
              std::string::npos);
    EXPECT_TRUE(roundTrip(mappedPort, 100000, 3)) << "later connections go to the new target";

    asio::io_context io;
    tcp::acceptor held(io, {asio::ip::make_address("0.0.0.0"), 0});
    const int busy = held.local_endpoint().port();
    gate->command("listen demo " + std::to_string(busy) + " 127.0.0.1 1");
    EXPECT_TRUE(waitClient("start listen exception| listenport=" + std::to_string(busy) + "| err="));

    const std::string before = clientOut();
    gate->command("order demo 7 " + std::to_string(mappedPort));
    ASSERT_TRUE(gate->waitOutput("order sent"));
    gate->command("unlisten demo " + std::to_string(mappedPort));
    ASSERT_TRUE(waitClient("localport(" + std::to_string(mappedPort) + ") stopped.\n"));
    EXPECT_EQ(clientOut().find("stopped", before.size()), clientOut().rfind("stopped"))
        << "opttype 7 changes nothing";
    const int never = portForTheClient();
    gate->command("unlisten demo " + std::to_string(never));
    EXPECT_TRUE(waitClient("localport(" + std::to_string(never) + ") stopped.\n"));

    // Pushed message.
    gate->command("push demo hello there");
    EXPECT_TRUE(waitClient("demo: hello there \n"));

    // Refused and empty flags close the local connection.
    const int port2 = portForTheClient();
    gate->command("listen demo " + std::to_string(port2) + " 127.0.0.1 " +
                  std::to_string(echo.port()));
    ASSERT_TRUE(waitClient(ready(port2, echo.port())));
    gate->command("startconn refuse 5");
    EXPECT_TRUE(closedByClient(port2));
    gate->command("startconn empty");
    EXPECT_TRUE(closedByClient(port2));
    gate->command("startconn grant");
    EXPECT_TRUE(roundTrip(port2, 1000, 4));

    // The gate drops the link: exactly one new login, and tunnels work again.
    gate->command("drop");
    ASSERT_TRUE(gate->waitOutput("login ok user=demo", 2));
    ASSERT_TRUE(waitClient("login successful.\n", 2));
    EXPECT_TRUE(roundTrip(port2, 1000, 5));
    quietWindow(1500ms);  // no further login
    EXPECT_EQ(countOf(gate->output(), "login ok user=demo"), 2u);

    // A forced logout: the text, and no reconnect; the mapped ports are closed, so a
    // new connection is refused at once instead of accepted and reset.
    gate->command("logout demo maintenance");
    ASSERT_TRUE(waitClient("force to logout by server| des=maintenance|\n"));
    EXPECT_TRUE(waitUntil([&] {
        const int fd = connectTo(port2);
        if (fd >= 0) ::close(fd);
        return fd < 0;
    })) << "the mapped port still accepts";
    quietWindow(1500ms);  // no reconnect
    EXPECT_EQ(countOf(gate->output(), "link accepted"), 2u);

    EXPECT_EQ(stopWithSigint(client), 0);
    EXPECT_NE(clientOut().find("exit.\n"), std::string::npos);
    const std::string log = box.workerLog();
    EXPECT_EQ(log.find(kPassword), std::string::npos);
    EXPECT_EQ(log.find(util::getmd5(kPassword)), std::string::npos);
    EXPECT_NE(log.find("connflag=***|"), std::string::npos);
}

// Whether something listens on 127.0.0.1:port only (not on the wildcard).
bool listensOnLoopbackOnly(int port) {
    std::ifstream tcp("/proc/net/tcp");
    char wanted[16];
    std::snprintf(wanted, sizeof(wanted), ":%04X", port);
    bool loopback = false, other = false;
    for (std::string line; std::getline(tcp, line);) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (state != "0A" || local.size() < 5 || local.substr(local.size() - 5) != wanted) continue;
        (local.rfind("0100007F:", 0) == 0 ? loopback : other) = true;
    }
    return loopback && !other;
}

TEST_F(EndToEnd, MetricsEndpointAndBindAddressFromTheConfiguration) {
    const int metricsPort = portForTheClient();
    std::ofstream(box.dir + "/client.conf", std::ios::app)
        << "listen_ip=127.0.0.1\nmetrics_listen=127.0.0.1:" << metricsPort << "\n";
    const pid_t client = startForeground();
    ASSERT_TRUE(waitClient(ready(mappedPort, echo.port()))) << clientOut();
    EXPECT_TRUE(listensOnLoopbackOnly(mappedPort));

    std::map<std::string, std::string> m = scrape(metricsPort);
    ASSERT_FALSE(m.empty()) << "no answer from the metrics endpoint";
    EXPECT_EQ(m["client_gate_link_up"], "1");
    EXPECT_EQ(m["client_login_state{state=\"logged_in\"}"], "1");
    EXPECT_EQ(m["client_logins_total"], "1");
    EXPECT_EQ(m["client_ports_open"], "1");
    EXPECT_EQ(m["client_connections_accepted_total"], "0");
    EXPECT_EQ(m["client_tunnel_setup_seconds_count"], "0");

    ASSERT_TRUE(roundTrip(mappedPort, 100000, 6));
    EXPECT_TRUE(waitUntil([&] {
        m = scrape(metricsPort);
        return m["client_tunnels_open"] == "0" &&
               m["client_tunnel_bytes_total{direction=\"from_relay\"}"] == "100000";
    })) << m["client_tunnels_open"];
    EXPECT_EQ(m["client_connections_accepted_total"], "1");
    EXPECT_EQ(m["client_tunnel_setup_seconds_count"], "1");
    EXPECT_EQ(m["client_tunnel_setup_seconds_bucket{le=\"+Inf\"}"], "1");
    EXPECT_EQ(m["client_tunnel_bytes_total{direction=\"to_relay\"}"], "100000");

    EXPECT_EQ(stopWithSigint(client), 0);
    EXPECT_NE(box.workerLog().find("metrics_server| listen=127.0.0.1:" +
                                   std::to_string(metricsPort) + "| msg=ok|"),
              std::string::npos);
}

TEST_F(EndToEnd, RefusedReloginStopsReconnectingButKeepsRunning) {
    const pid_t client = startForeground();
    ASSERT_TRUE(waitClient("login successful.\n"));
    gate->command("refuse demo 3");
    gate->command("drop");
    ASSERT_TRUE(waitClient("username or pwd is wrong, exit."));
    quietWindow(2500ms);  // no reconnect
    EXPECT_EQ(countOf(gate->output(), "link accepted"), 2u);
    EXPECT_TRUE(ClientSandbox::alive(client));
    EXPECT_EQ(stopWithSigint(client), 0);
}

// A failed first login ends the foreground client with a status that tells refused
// credentials (2: a restart would be refused again) from a gate that was not reached
// or did not answer (3), with the cause on standard error; the terminal text stays.
TEST_F(EndToEnd, FailedFirstLoginEndsWithItsStatusAndCause) {
    // Listens but never accepts: the kernel completes the connect and nothing answers.
    unsigned short silentNumber = 0;
    const int silent = bindLoopback(8, SOCK_CLOEXEC, silentNumber, "silent gate");
    const std::string silentPort = std::to_string(silentNumber);
    const std::string gatePort = std::to_string(box.port);

    const struct {
        const char* name;
        std::string password;
        std::function<void()> setUp;
        int status;
        std::string terminal;
        std::string cause;
    } cases[] = {
        {"wrong password", "not-the-password", [] {}, 2, "login failed| msg=",
         "login refused by the gate (result "},
        {"gate not listening", kPassword, [&] { gate.reset(); }, 3,
         "login failed| msg=login failed, neterror.\n",
         "login failed, the gate 127.0.0.1:" + gatePort + " was not reached: connect to 127.0.0.1:" +
             gatePort + " failed: Connection refused\n"},
        {"gate that never answers", kPassword,
         [&] {
             std::string conf = readFile(box.dir + "/client.conf");
             conf.replace(conf.find("gatesvrport=" + gatePort), 12 + gatePort.size(),
                          "gatesvrport=" + silentPort);
             writeFile(box.dir + "/client.conf", conf);
         },
         3, "login failed| msg=login failed, neterror.\n",
         "login failed, the gate 127.0.0.1:" + silentPort +
             " was reached, but did not answer the login: no answer to the login within 20 s\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.setUp();
        const auto began = std::chrono::steady_clock::now();
        RunResult result;
        result.status = ClientSandbox::waitExit(
            box.spawn({"-d", "demo", c.password}, "", std::string(c.name) + ".out",
                      std::string(c.name) + ".err"),
            60s);
        const long took = msSince(began);
        result.out = readFile(box.dir + "/" + c.name + ".out");
        result.err = readFile(box.dir + "/" + c.name + ".err");
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_NE(result.out.find(c.terminal), std::string::npos) << result.out;
        EXPECT_EQ(result.out.find("exit."), std::string::npos) << result.out;
        EXPECT_NE(result.err.find(c.cause), std::string::npos) << result.err;
        // No service manager: nothing of the log on standard error.
        EXPECT_EQ(result.err.find("[Error]"), std::string::npos) << result.err;
        reportFigures(std::string("first login fails: ") + c.name,
                      {{"exit_ms", std::to_string(took)}});
    }
    ::close(silent);
}

TEST_F(EndToEnd, DetachedUnderSupervisorLogsInAgainAfterAWorkerDies) {
    ASSERT_TRUE(box.startDaemon({"--start", "demo", kPassword}));
    ASSERT_TRUE(gate->waitOutput("login ok user=demo"));
    const pid_t supervisor = box.supervisorPid();
    const pid_t worker = box.workerPid();
    ASSERT_GT(worker, 0);

    ::kill(worker, SIGKILL);
    ASSERT_TRUE(waitUntil([&] { return box.workerPid() > 0 && box.workerPid() != worker; }, 10s));
    EXPECT_TRUE(gate->waitOutput("login ok user=demo", 2));
    EXPECT_TRUE(waitUntil([&] { return countOf(box.monitorLog(), "WAIT_SIGNAL|") == 1; }));

    const auto stop = box.run({"--stop"});
    EXPECT_EQ(stop.status, 0);
    EXPECT_FALSE(ClientSandbox::alive(supervisor));
    EXPECT_FALSE(std::filesystem::exists(box.pidFile()));
    EXPECT_EQ(box.monitorLog().find(kPassword), std::string::npos);
}

// gate_tls in client.conf against devgate in TLS mode: the login and the listen
// orders travel inside TLS and tunnels work; a gate certificate the client cannot
// verify is logged with its reason, and the first login fails saying TLS failed.
TEST_F(EndToEnd, GateLinkOverTls) {
    test_pki pki;
    const test_pki::issued cert = pki.issueServer();
    ASSERT_NO_FATAL_FAILURE(restartGateWithTls(cert));

    const std::string conf = readFile(box.dir + "/client.conf");
    // The switch reads as a word as well as a number.
    const struct {
        const char* name;
        const char* on;
        std::string serverName;
        bool passes;
    } cases[] = {{"verified", "yes", "gate.test", true}, {"wrong name", "1", "other.test", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(box.dir + "/client.conf", conf + "gate_tls=" + c.on + "\ngate_ca_file=" +
                                                pki.caFile() + "\ngate_server_name=" +
                                                c.serverName + "\n");
        if (c.passes) {
            // The gate speaks only TLS: a login is a verified handshake.
            const pid_t client = startForeground();
            ASSERT_TRUE(waitClient("login successful.\n")) << clientOut();
            ASSERT_TRUE(waitClient(ready(mappedPort, echo.port()))) << clientOut();
            EXPECT_TRUE(roundTrip(mappedPort, 1u << 20, 5));
            EXPECT_EQ(stopWithSigint(client), 0);
            EXPECT_EQ(countOf(gate->output(), "login ok"), 1u);
        } else {
            const auto result = box.run({"-d", "demo", kPassword});
            EXPECT_EQ(result.status, 3);
            EXPECT_NE(result.out.find("login failed| msg=login failed, neterror.\n"),
                      std::string::npos)
                << result.out;
            EXPECT_NE(result.err.find(" answered, but TLS failed: TLS handshake with 127.0.0.1:" +
                                      std::to_string(box.port) +
                                      " failed: certificate verify failed: hostname mismatch\n"),
                      std::string::npos)
                << result.err;
            EXPECT_NE(box.workerLog().find("error=certificate verify failed: hostname "
                                           "mismatch| msg=hand shake failed|"),
                      std::string::npos);
            EXPECT_EQ(countOf(gate->output(), "login ok"), 1u) << "only the verified client";
        }
    }
}

// TLS on both links, as an operator sets it up: devgate and devrelay in TLS mode, the
// client verifying each against the same authority. A relay whose name does not match
// ends each tunnel with the reason in the log; the client stays logged in and running.
TEST_F(EndToEnd, BothLinksOverTls) {
    test_pki pki;
    const test_pki::issued gateCert = pki.issueServer();
    test_pki::request r;
    r.commonName = "relay.test";
    r.dnsNames = {"relay.test"};
    r.ipAddresses = {"127.0.0.1"};
    const test_pki::issued relayCert = pki.issue(r);

    ASSERT_NO_FATAL_FAILURE(restartGateWithTls(gateCert));
    relay.reset();
    writeFile(box.dir + "/relay.ini", "[relay]\ntls_cert_file=" + relayCert.cert +
                                          "\ntls_key_file=" + relayCert.key + "\n");
    relay = std::make_unique<PeerProcess>(
        box.dir, "devrelay",
        std::vector<std::string>{"-c", box.dir + "/relay.ini", "--listen",
                                 "127.0.0.1:" + std::to_string(relayPort)});
    ASSERT_TRUE(relay->waitOutput("devrelay speaks TLS"));

    const std::string conf = readFile(box.dir + "/client.conf") + "gate_tls=1\ngate_ca_file=" +
                             pki.caFile() + "\ngate_server_name=gate.test\nrelay_tls=1\n" +
                             "relay_ca_file=" + pki.caFile() + "\n";
    const struct {
        const char* name;
        std::string relayName;
        bool passes;
    } cases[] = {{"verified", "relay.test", true}, {"wrong relay name", "other.test", false}};
    std::size_t runs = 0;  // the client's output file collects every run
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(box.dir + "/client.conf", conf + "relay_server_name=" + c.relayName + "\n");
        const pid_t client = startForeground();
        ++runs;
        ASSERT_TRUE(waitClient("login successful.\n", runs)) << clientOut();
        ASSERT_TRUE(waitClient(ready(mappedPort, echo.port()), runs)) << clientOut();
        EXPECT_EQ(roundTrip(mappedPort, 1u << 20, 6), c.passes);
        if (c.passes) {
            // devrelay speaks only TLS here: the bytes that came back passed its handshake.
            EXPECT_TRUE(roundTrip(mappedPort, 1, 7));
        } else {
            EXPECT_TRUE(waitUntil([&] {
                return box.workerLog().find("reason=certificate verify failed: hostname "
                                            "mismatch| msg=hand shake failed|") !=
                       std::string::npos;
            }));
            EXPECT_TRUE(ClientSandbox::alive(client));
        }
        EXPECT_EQ(stopWithSigint(client), 0);
    }
}

}  // namespace
