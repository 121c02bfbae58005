// A running client reads client.conf again on SIGHUP (or `client --reload`): new TLS
// files, gate and metrics endpoint reach what is made afterwards, while the tunnels
// already open are left alone, and the ports too unless another gate takes over; a
// file that fails the check is refused.
// Real client binary, devgate and devrelay on loopback.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "client_sandbox.h"
#include "loopback_socket.h"
#include "closed_port.h"
#include "client_stack_test.h"
#include "echo_stream.h"
#include "log_text.h"
#include "metrics_scrape.h"
#include "peer_process.h"
#include "proxy_process.h"
#include "process/reload_outcome.h"
#include "test_pki.h"
#include "text_file.h"
#include "tunnel_traffic.h"
#include "port_for_the_client.h"
#include "wait_until.h"

namespace {

using namespace client_test;

class Reload : public ClientStackTest {
protected:
    void SetUp() override {
        ClientStackTest::SetUp();
        // The foreground worker writes each reload's outcome into the unit's runtime
        // folder, as under systemd, where the test reads it as `client --reload` does.
        const std::string runtime = box.dir + "/runtime";
        std::filesystem::create_directories(runtime);
        box.env.push_back("RUNTIME_DIRECTORY=" + runtime);
        outcomeFile = reload_outcome::pathIn(runtime);
    }
    // A devrelay speaking TLS with cert on port, its output in its own folder.
    std::unique_ptr<PeerProcess> tlsRelay(const std::string& name, int port,
                                          const test_pki::issued& cert) {
        const std::string dir = box.dir + "/" + name;
        std::filesystem::create_directories(dir);
        writeFile(dir + "/relay.ini",
                  "[relay]\ntls_cert_file=" + cert.cert + "\ntls_key_file=" + cert.key + "\n");
        auto peer = std::make_unique<PeerProcess>(
            dir, "devrelay",
            std::vector<std::string>{"-c", dir + "/relay.ini", "--listen",
                                     "127.0.0.1:" + std::to_string(port)});
        EXPECT_TRUE(peer->waitOutput("devrelay speaks TLS")) << peer->output();
        return peer;
    }
    static test_pki::issued relayCert(test_pki& pki) {
        test_pki::request r;
        r.commonName = "relay.test";
        r.dnsNames = {"relay.test"};
        r.ipAddresses = {"127.0.0.1"};
        return pki.issue(r);
    }
    // Writes client.conf as the sandbox has it plus extra lines, has the client
    // reload it and reads what the worker made of it; false when no outcome came.
    bool reloadWith(const std::string& extra, reload_outcome::answer& outcome) {
        writeFile(box.dir + "/client.conf", baseConf + extra);
        const std::string before = reload_outcome::snapshot(outcomeFile);
        ::kill(client, SIGHUP);
        return reload_outcome::await(outcomeFile, before, 10s, outcome);
    }
    // The same for a file that is to be applied.
    bool reloadWith(const std::string& extra) {
        reload_outcome::answer outcome;
        if (!reloadWith(extra, outcome)) return false;
        EXPECT_TRUE(outcome.applied) << testing::PrintToString(outcome.problems);
        return outcome.applied;
    }
    size_t logged(const std::string& needle) const { return countOf(box.workerLog(), needle); }
    // Whether a connection to port on loopback is refused.
    static bool refuses(int port) {
        const int fd = connectTo(port);
        if (fd < 0) return true;
        ::close(fd);
        return false;
    }

    std::string baseConf;
    std::string outcomeFile;
};

// The relay's certificate is rotated to one from a new authority (the proxy in front
// of the relay now leads to a second relay): new tunnels fail until the client's CA
// file is changed and reloaded, then succeed; so again when the authority goes back
// and the CA file is rewritten under the same name. The tunnel open all along keeps
// carrying bytes and the gate link is not re-established.
TEST_F(Reload, RotatedRelayAuthorityReachesNewTunnelsOnly) {
    Layout l;
    l.relayViaProxy = true;
    build(l);
    test_pki oldCa("old");
    test_pki newCa("new");
    relay.reset();
    relay = tlsRelay("relay-old", relayPort, relayCert(oldCa));
    auto rotated = tlsRelay("relay-new", 0, relayCert(newCa));
    const int newRelayPort = rotated->listenPort();
    ASSERT_NE(newRelayPort, 0) << rotated->output();

    baseConf = readFile(box.dir + "/client.conf") +
               "relay_tls=1\nrelay_server_name=relay.test\nrelay_ca_file=";
    writeFile(box.dir + "/client.conf", baseConf + oldCa.caFile() + "\n");
    ASSERT_NO_FATAL_FAILURE(startClient());

    farEndsFor(1);
    EchoStream open(mappedPort, 3);
    ASSERT_TRUE(open.waitChecked(256u << 10)) << open.why();

    ASSERT_EQ(relayProxy->execute("target " + std::to_string(newRelayPort)).rfind("ok", 0), 0u);
    const int firstRelayPort = relayPort;
    relayPort = newRelayPort;  // the far ends of new tunnels meet there
    EXPECT_FALSE(freshTunnelWorks(4096, 4));
    EXPECT_TRUE(waitUntil([&] { return logged("certificate verify failed") > 0; }));

    ASSERT_TRUE(reloadWith(newCa.caFile() + "\n"));
    EXPECT_EQ(logged("reload| changed=relay_tls| needs_restart=none| msg=applied|"), 1u)
        << box.workerLog();
    EXPECT_TRUE(freshTunnelWorks(1u << 20, 5));

    // Rotated back, this time by replacing the trusted file's contents under the same
    // name: the reload notices the new contents.
    const std::string trusted = box.dir + "/trusted-ca.pem";
    writeFile(trusted, readFile(newCa.caFile()));
    ASSERT_TRUE(reloadWith(trusted + "\n"));
    ASSERT_EQ(relayProxy->execute("target " + std::to_string(firstRelayPort)).rfind("ok", 0), 0u);
    relayPort = firstRelayPort;
    EXPECT_FALSE(freshTunnelWorks(4096, 6));
    writeFile(trusted, readFile(oldCa.caFile()));
    ASSERT_TRUE(reloadWith(trusted + "\n"));
    EXPECT_EQ(logged("reload| changed=relay_tls_files| needs_restart=none| msg=applied|"), 1u)
        << box.workerLog();
    EXPECT_TRUE(freshTunnelWorks(1u << 16, 7));

    const uint64_t before = open.checked();
    EXPECT_TRUE(open.waitChecked(before + (256u << 10))) << open.why();
    open.stop();
    EXPECT_FALSE(open.failed()) << open.why();
    EXPECT_EQ(countOf(gate->output(), "link accepted"), 1u)
        << "the gate link was re-established";
    stopClientCleanly();
}

// TLS files that are there and readable but cannot be loaded (no certificate in the
// CA file, a key where the CA belongs, a key of another certificate) are refused by
// the reload as by `client -t`, each naming the setting: the running settings stay,
// so new tunnels still reach the relay.
TEST_F(Reload, TlsFilesThatCannotBeLoadedAreRefused) {
    build(Layout());
    test_pki ca("relay");
    relay.reset();
    relay = tlsRelay("relay-tls", relayPort, relayCert(ca));
    test_pki::request me;
    me.commonName = "client";
    me.client = true;
    const test_pki::issued mine = ca.issue(me);
    const test_pki::issued other = relayCert(ca);
    const std::string empty = box.dir + "/empty-ca.pem";
    writeFile(empty, "");

    const std::string started = readFile(box.dir + "/client.conf");
    baseConf = started + "relay_tls=1\nrelay_server_name=relay.test\n";
    writeFile(box.dir + "/client.conf", baseConf + "relay_ca_file=" + ca.caFile() + "\n");
    ASSERT_NO_FATAL_FAILURE(startClient());
    EXPECT_TRUE(freshTunnelWorks(4096, 10));

    const struct {
        const char* name;
        std::string lines;
        std::string problem;
    } cases[] = {
        {"an empty CA file", "relay_ca_file=" + empty + "\n",
         "relay_ca_file: " + empty + ": cannot be used: "},
        {"a key where the CA belongs", "relay_ca_file=" + mine.key + "\n",
         "relay_ca_file: " + mine.key + ": cannot be used: "},
        {"a key of another certificate",
         "relay_ca_file=" + ca.caFile() + "\nrelay_cert_file=" + mine.cert +
             "\nrelay_key_file=" + other.key + "\n",
         "relay_key_file: " + other.key + ": cannot be used: "},
    };
    unsigned seed = 11;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reload_outcome::answer outcome;
        ASSERT_TRUE(reloadWith(c.lines, outcome));
        EXPECT_FALSE(outcome.applied);
        ASSERT_EQ(outcome.problems.size(), 1u) << testing::PrintToString(outcome.problems);
        EXPECT_EQ(outcome.problems[0].rfind(box.dir + "/client.conf:", 0), 0u)
            << outcome.problems[0];
        EXPECT_NE(outcome.problems[0].find(c.problem), std::string::npos) << outcome.problems[0];
        EXPECT_TRUE(freshTunnelWorks(4096, seed++));

        const RunResult check = box.run({"-t"});
        EXPECT_EQ(check.status, 1) << check.out << check.err;
        EXPECT_NE(check.err.find(c.problem), std::string::npos) << check.err;
        EXPECT_NE(check.out.find("configuration check failed: 1 problem in "), std::string::npos)
            << check.out;
    }
    EXPECT_EQ(logged("relay_tls| error="), 0u) << "a context was made of the refused files";
    stopClientCleanly();
}

// The gate's port and the metrics endpoint change: the client logs in to the new gate
// (once, with the stored credentials), serves its figures at the new address only, and
// keeps its open tunnel. The old gate's port is closed and the new gate's own opened:
// no accept goes to a gate that never ordered it. A reload with nothing changed does
// nothing and keeps the port.
TEST_F(Reload, GateAndMetricsFollowTheFile) {
    Layout l;
    l.metrics = true;
    build(l);
    baseConf = readFile(box.dir + "/client.conf");
    ASSERT_NO_FATAL_FAILURE(startClient());
    farEndsFor(1);
    EchoStream open(mappedPort, 6);
    ASSERT_TRUE(open.waitChecked(128u << 10)) << open.why();

    ASSERT_TRUE(reloadWith(""));
    EXPECT_EQ(logged("reload| changed=none| needs_restart=none| msg=nothing changed|"), 1u)
        << box.workerLog();
    EXPECT_TRUE(freshTunnelWorks(4096, 10));

    // The new gate maps another port to the same target.
    const std::string gateDir = box.dir + "/gate2";
    std::filesystem::create_directories(gateDir);
    std::string ini = readFile(box.dir + "/gate.ini");
    const std::string oldListen = "listen_port=" + std::to_string(gatePort);
    ini.replace(ini.find(oldListen), oldListen.size(), "listen_port=0");
    const std::string oldMap = "map1=" + std::to_string(mappedPort) + " ";
    ini.replace(ini.find(oldMap), oldMap.size(), "map1=" + std::to_string(mappedPort2) + " ");
    writeFile(gateDir + "/gate.ini", ini);
    PeerProcess newGate(gateDir, "devgate", {"-c", gateDir + "/gate.ini"});
    const int newGatePort = newGate.listenPort();
    ASSERT_NE(newGatePort, 0) << newGate.output();

    std::string conf = baseConf;
    const std::string oldGate = "gatesvrport=" + std::to_string(gatePort);
    conf.replace(conf.find(oldGate), oldGate.size(), "gatesvrport=" + std::to_string(newGatePort));
    const std::string oldMetrics = "metrics_listen=127.0.0.1:" + std::to_string(metricsPort);
    const int newMetricsPort = portForTheClient();
    conf.replace(conf.find(oldMetrics), oldMetrics.size(),
                 "metrics_listen=127.0.0.1:" + std::to_string(newMetricsPort));
    baseConf = conf;
    ASSERT_TRUE(reloadWith(""));
    EXPECT_EQ(logged("reload| changed=gate,metrics_listen| needs_restart=none| msg=applied|"), 1u)
        << box.workerLog();

    EXPECT_TRUE(waitClient("login successful.\n", 2)) << clientOut();
    EXPECT_TRUE(newGate.waitOutput("login")) << newGate.output();
    EXPECT_TRUE(waitUntil([&] { return !scrape(newMetricsPort).empty(); }));
    EXPECT_TRUE(waitUntil([&] { return refuses(metricsPort); }));
    EXPECT_TRUE(waitClient("localport(" + std::to_string(mappedPort2) +
                           ") transfer to remote server(127.0.0.1:" + std::to_string(targetPort) +
                           ") is ready\n"))
        << clientOut();
    EXPECT_TRUE(refuses(mappedPort)) << "the old gate's port still accepts";
    EXPECT_TRUE(roundTrip(mappedPort2, 64u << 10, 11));

    const uint64_t before = open.checked();
    EXPECT_TRUE(open.waitChecked(before + (128u << 10))) << open.why();
    open.stop();
    EXPECT_FALSE(open.failed()) << open.why();
    EXPECT_EQ(countOf(clientOut(), "login successful.\n"), 2u) << clientOut();
    stopClientCleanly();
}

// gate_proxy set by a reload: the gate link is re-established through that proxy (a
// real SOCKS5 server, microsocks), the client logs in again, and the tunnel open all
// along keeps carrying bytes. The gate is the same, so its port stays open: its
// orders after the new login find the port listening.
TEST_F(Reload, GateProxyReestablishesTheLinkThroughTheNewProxy) {
    build(Layout());
    baseConf = readFile(box.dir + "/client.conf");
    ASSERT_NO_FATAL_FAILURE(startClient());
    farEndsFor(1);
    EchoStream open(mappedPort, 8);
    ASSERT_TRUE(open.waitChecked(64u << 10)) << open.why();

    proxy_process socks(proxy_process::microsocks);
    const std::string proxyAddress = "127.0.0.1:" + std::to_string(socks.port());
    baseConf += "gate_proxy=socks5://" + proxyAddress + "\n";
    ASSERT_TRUE(reloadWith(""));
    EXPECT_EQ(logged("reload| changed=gate| needs_restart=none| msg=applied|"), 1u)
        << box.workerLog();
    EXPECT_TRUE(waitClient("login successful.\n", 2)) << clientOut();
    EXPECT_EQ(logged("| address=" + proxyAddress + "| proxy=socks5://" + proxyAddress + "|"), 1u)
        << box.workerLog();
    EXPECT_TRUE(waitClient("port(" + std::to_string(mappedPort) + ") to (127.0.0.1:" +
                           std::to_string(targetPort) + ")is already listening.\n"))
        << clientOut();
    EXPECT_TRUE(freshTunnelWorks(4096, 9));

    const uint64_t before = open.checked();
    EXPECT_TRUE(open.waitChecked(before + (64u << 10))) << open.why();
    open.stop();
    EXPECT_FALSE(open.failed()) << open.why();
    stopClientCleanly();
}

// A reload that changes the gate while the first login still waits for an answer (the
// gate at the start accepts and never answers): the login goes on to the new gate,
// which then decides; a new gate that refuses the connection is the one named.
TEST_F(Reload, FirstLoginGoesOnToTheNewGate) {
    build(Layout());
    baseConf = readFile(box.dir + "/client.conf");
    // Listens but never accepts: the kernel completes the connect and nothing answers.
    unsigned short silentNumber = 0;
    const int silent = bindLoopback(8, SOCK_CLOEXEC | SOCK_NONBLOCK, silentNumber, "silent gate");
    const std::string silentPort = std::to_string(silentNumber);
    const std::string gateLine = "gatesvrport=" + std::to_string(gatePort) + "\n";
    const auto withGate = [&](const std::string& port) {
        std::string conf = baseConf;
        conf.replace(conf.find(gateLine), gateLine.size(), "gatesvrport=" + port + "\n");
        return conf;
    };
    ClosedPort refusing;
    const std::string refusingPort = std::to_string(refusing.port());

    const struct {
        const char* name;
        std::string newGate;
        int status;  // -1: still running, logged in
        std::string err;
    } cases[] = {
        {"a new gate that answers", std::to_string(gatePort), -1, ""},
        {"a new gate that refuses", refusingPort, 3,
         "login failed, the gate 127.0.0.1:" + refusingPort +
             " was not reached: connect to 127.0.0.1:" + refusingPort +
             " failed: Connection refused\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(box.dir + "/client.conf", withGate(silentPort));
        const std::string out = std::string(c.name) + ".out";
        const std::string err = std::string(c.name) + ".err";
        client = box.spawn({"-d", "demo", password}, "", out, err);
        // The client's connection waits in the silent gate's queue.
        ASSERT_TRUE(waitUntil([&] {
            pollfd p{silent, POLLIN, 0};
            return ::poll(&p, 1, 0) == 1;
        }));
        writeFile(box.dir + "/client.conf", withGate(c.newGate));
        ::kill(client, SIGHUP);
        if (c.status < 0) {
            EXPECT_TRUE(waitUntil([&] {
                return countOf(readFile(box.dir + "/" + out), readyText()) > 0;
            }, 10s)) << readFile(box.dir + "/" + out) << readFile(box.dir + "/" + err);
            EXPECT_EQ(countOf(readFile(box.dir + "/" + out), "login successful.\n"), 1u);
            farEndsFor(1);
            EXPECT_TRUE(roundTrip(mappedPort, 4096, 12));
            ::kill(client, SIGINT);
            EXPECT_EQ(ClientSandbox::waitExit(client, 20s), 0);
        } else {
            EXPECT_EQ(ClientSandbox::waitExit(client, 30s), c.status);
            EXPECT_EQ(readFile(box.dir + "/" + err), c.err);
        }
        client = -1;
        // Every connection the silent gate took is dropped before the next case.
        for (int fd; (fd = ::accept4(silent, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) ::close(fd);
    }
    ::close(silent);
}

// `client --reload` against a --start instance: the supervisor passes it on and keeps
// its worker; a file that fails the check is refused with every problem logged and
// the running settings stay, and the verb ends with 1 and the problems on standard
// error; with no instance the verb says so, status 1.
TEST(ReloadVerb, ReachesTheWorkerAndRefusesABadFile) {
    ClientSandbox box;
    box.writeConfig();
    // client.conf beside the program is a link, as the package makes it: the lines
    // name the file it leads to, the one the operator edits.
    const std::string edited = box.dir + "/etc/client.conf";
    std::filesystem::create_directories(box.dir + "/etc");
    std::filesystem::rename(box.dir + "/client.conf", edited);
    std::filesystem::create_symlink(edited, box.dir + "/client.conf");
    ASSERT_TRUE(box.startGate({{"alice", "s3cret"}}));
    const std::string conf = readFile(box.dir + "/client.conf");
    const std::string password = "Pw-0b7d-never-shown";
    const ClosedPort noProxy;
    ASSERT_TRUE(box.startDaemon());
    const int worker = box.workerPid();
    // Where the worker of a --start instance writes each reload's outcome.
    const std::string outcomeFile = reload_outcome::pathIn(box.dir + "/run/pid_client");

    struct Case {
        const char* name;
        std::string file;
        std::string logged;
        bool applied;
        std::string problem;  // what standard error names for a refused file
    };
    std::string verbose = conf;
    verbose.insert(verbose.find("[server]"), "log_level=4\n");
    const Case cases[] = {
        {"nothing changed", conf, "reload| changed=none| needs_restart=none| msg=nothing changed|",
         true, ""},
        {"a log level", verbose, "reload| changed=log_level| needs_restart=none| msg=applied|",
         true, ""},
        {"a refused file", conf + "gate_tls=maybe\nrelay_cert_file=/nonexistent.pem\n",
         "| msg=refused, the running settings stay|", false, "gate_tls: \"maybe\""},
        {"the same file again", conf + "gate_tls=maybe\nrelay_cert_file=/nonexistent.pem\n",
         "| msg=refused, the running settings stay|", false, "gate_tls: \"maybe\""},
        {"mended", conf, "reload| changed=log_level| needs_restart=none| msg=applied|", true, ""},
        // For the tunnels made afterwards; a list that does not read leaves the old one.
        {"relay_allow", conf + "relay_allow=10.0.0.0/8,[2001:db8::/32]:7000\n",
         "reload| changed=relay_allow| needs_restart=none| msg=applied|", true, ""},
        {"a relay_allow that does not read", conf + "relay_allow=10.0.0.0/33\n",
         "| msg=refused, the running settings stay|", false, "relay_allow: entry 1 \"10.0.0.0/33\""},
        {"relay_allow taken out", conf, "reload| changed=relay_allow| needs_restart=none| msg=applied|",
         true, ""},
        // Last: the gate link then goes through a proxy that is not there.
        {"a refused proxy", conf + "gate_proxy=http://alice:" + password + "@127.0.0.1\n",
         "| problems=1| msg=refused, the running settings stay|", false,
         "gate_proxy: proxy address needs host:port"},
        {"proxies with passwords",
         conf + "gate_proxy=http://alice:" + password + "@127.0.0.1:" +
             std::to_string(noProxy.port()) + "\nrelay_proxy=socks5://bob:" + password +
             "@127.0.0.1:" + std::to_string(noProxy.port()) + "\n",
         "reload| changed=gate,relay_proxy| needs_restart=none| msg=applied|", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(box.dir + "/client.conf", c.file);
        const std::string before = reload_outcome::snapshot(outcomeFile);
        const size_t loggedBefore = countOf(box.workerLog(), c.logged);
        const RunResult r = box.run({"--reload"});
        EXPECT_NE(r.out.find("client reload requested.\n"), std::string::npos) << r.out;
        if (c.applied) {
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_NE(r.out.find("client reload applied.\n"), std::string::npos) << r.out;
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.status, 1) << r.out << r.err;
            EXPECT_NE(r.err.find("reload refused: " + edited + ":"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(c.problem), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("\nreload refused, the running settings stay\n"), std::string::npos)
                << r.err;
        }
        reload_outcome::answer outcome;
        ASSERT_TRUE(reload_outcome::await(outcomeFile, before, 10s, outcome)) << box.workerLog();
        EXPECT_EQ(outcome.applied, c.applied);
        EXPECT_EQ(countOf(box.workerLog(), c.logged), loggedBefore + 1) << box.workerLog();
    }
    const std::string log = box.workerLog();
    EXPECT_NE(log.find("reload| problem=" + edited + ":"), std::string::npos) << log;
    EXPECT_NE(log.find("reload| file=" + edited + "|"), std::string::npos) << log;
    EXPECT_EQ(log.find("reload| problem=" + box.dir + "/client.conf:"), std::string::npos) << log;
    EXPECT_NE(log.find("gate_proxy: proxy address needs host:port"), std::string::npos) << log;
    // The new gate link is tried through the proxy, which is named without the password.
    EXPECT_TRUE(waitUntil([&] {
        return box.workerLog().find("proxy=http://alice:***@127.0.0.1:") != std::string::npos;
    }, 10s)) << box.workerLog();
    EXPECT_EQ((box.workerLog() + box.monitorLog() + box.startOutput()).find(password),
              std::string::npos);
    EXPECT_NE(log.find("gate_tls: \"maybe\""), std::string::npos) << log;
    EXPECT_NE(log.find("relay_cert_file: given while relay_tls is off"), std::string::npos) << log;
    EXPECT_EQ(box.workerPid(), worker);
    EXPECT_EQ(countOf(box.monitorLog(), "MON_FORK_CHILD"), 1u) << box.monitorLog();

    EXPECT_EQ(box.run({"--stop"}).status, 0);
    const RunResult none = box.run({"--reload"});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.out.find("client is not running.\n"), std::string::npos) << none.out;
}

}  // namespace
