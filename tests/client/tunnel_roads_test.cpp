// Every road a tunnel can take, as users combine the features: how the gate and the
// relay are named, the proxy between, TLS (fresh or resumed), the data path, how the
// tunnel ends, what happens while it runs, and whether the relay is dialed while the
// gate answers. Each feature holds alone; faults hide
// where they meet. The rows are pairwise over the axes (every pair of values in some
// row), on top of the full product of naming x proxy x TLS, where the dialer's steps
// follow one another; ROADS=full runs the whole product (scripts/roads.sh).
//
// One row is one real client, logged in to devgate over the row's name, proxy and
// TLS, with one tunnel to the row's relay: devrelay for the clean ends, the scriptable
// relay_peer where the far end has to misbehave on demand, half_close_relay where it
// ends while the program still uploads. The row asserts what the
// local program saw (every byte by digest, or a reset where the far end failed), that
// the client still runs and carries a new tunnel, and that its descriptors come back.

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "all_pairs.h"
#include "client_sandbox.h"
#include "echo_server.h"
#include "half_close_relay.h"
#include "log_text.h"
#include "metrics_scrape.h"
#include "packet_filter.h"
#include "peer_process.h"
#include "port_for_the_client.h"
#include "process_probe.h"
#include "proxy_process.h"
#include "pump/relay_move_cache.h"
#include "relay_peer.h"
#include "scenario_figures.h"
#include "slow_resolver.h"
#include "source_server.h"
#include "test_names.h"
#include "test_pki.h"
#include "text_file.h"
#include "tls_server_context.h"
#include "tunnel_traffic.h"
#include "process/util.h"
#include "wait_until.h"

namespace {

using namespace client_test;
using devkit::relay_peer;
using devkit::relay_script;
using devkit::relay_step;

// ---- the axes -----------------------------------------------------------------

enum Axis { kNaming, kProxy, kTls, kPath, kEnd, kWhile, kDial, kAllow, kAxes };

enum Naming { numeric, oneName, twoFirstRefuses, twoFirstSilent };
enum Proxy { direct, httpConnect, socks5, socks5h };
enum Tls { plain, tlsFull, tlsResumed };
enum Path { splice, buffered };
enum End { farClean, closeNotify, noCloseNotify, farReset, localFirst, closeWhileUploading };
enum While { steady, reloadSame, reloadCa, reloadBadCa, certExpires };
// When the relay is dialed: once the flag is granted, or while the gate answers
// (relay_early_dial).
enum Dial { afterFlag, earlyDial };
// Where the gate may send tunnels: anywhere, or a relay_allow list that holds the
// relay's loopback addresses (a name's addresses are then checked one by one, and a
// proxy that resolves names is handed checked addresses instead).
enum Allow { anywhere, allowList };

const std::vector<std::vector<const char*>> kValueNames = {
    {"numeric", "one_name", "two_names_first_refuses", "two_names_first_silent"},
    {"direct", "http", "socks5", "socks5h"},
    {"plain", "tls_full", "tls_resumed"},
    {"splice", "buffered"},
    {"far_clean", "close_notify", "no_close_notify", "reset", "local_first",
     "close_while_uploading"},
    {"steady", "reload_same", "reload_ca", "reload_bad_ca", "relay_cert_expires"},
    {"dial_after_flag", "early_dial"},
    {"allow_anywhere", "relay_allow"},
};

all_pairs::plan roadPlan() {
    all_pairs::plan p;
    for (const auto& names : kValueNames) p.sizes.push_back(static_cast<int>(names.size()));
    p.forbidden = {
        // The proxy resolves the name: microsocks connects to the first address only,
        // and tinyproxy's blocking connect waits out the kernel's SYN retries on a
        // silent one; neither is this program's road.
        {{kProxy, socks5h}, {kNaming, twoFirstRefuses}},
        {{kProxy, socks5h}, {kNaming, twoFirstSilent}},
        {{kProxy, httpConnect}, {kNaming, twoFirstSilent}},
        // Without TLS there is no close_notify to send or to leave out, and no CA.
        {{kTls, plain}, {kEnd, closeNotify}},
        {{kTls, plain}, {kEnd, noCloseNotify}},
        {{kTls, plain}, {kWhile, reloadCa}},
        {{kTls, plain}, {kWhile, reloadBadCa}},
        {{kTls, plain}, {kWhile, certExpires}},
    };
    return p;
}

std::vector<all_pairs::row> roadRows() {
    const all_pairs::plan p = roadPlan();
    const char* full = std::getenv("ROADS");
    if (full && std::string(full) == "full") return all_pairs::product(p);
    std::vector<all_pairs::row> seeds;
    for (int n = 0; n < p.sizes[kNaming]; ++n) {
        for (int x = 0; x < p.sizes[kProxy]; ++x) {
            for (int t = 0; t < p.sizes[kTls]; ++t) {
                all_pairs::row r(kAxes, all_pairs::kFree);
                r[kNaming] = n;
                r[kProxy] = x;
                r[kTls] = t;
                seeds.push_back(r);
            }
        }
    }
    // A reset reaches the client only without a proxy between (a proxy passes it on
    // as a FIN): one row where it can.
    seeds.push_back({numeric, direct, plain, all_pairs::kFree, farReset, all_pairs::kFree,
                     all_pairs::kFree, all_pairs::kFree});
    // With relay_allow a proxy that resolves names is handed the addresses the client
    // resolved and checked: a road of its own for each of them.
    for (const int proxy : {httpConnect, socks5h}) {
        all_pairs::row r(kAxes, all_pairs::kFree);
        r[kNaming] = oneName;
        r[kProxy] = proxy;
        r[kAllow] = allowList;
        seeds.push_back(r);
    }
    return all_pairs::generate(p, seeds);
}

std::string rowName(const ::testing::TestParamInfo<all_pairs::row>& info) {
    std::string name;
    for (int a = 0; a < kAxes; ++a) {
        if (a) name += "__";
        name += kValueNames[a][info.param[a]];
    }
    return name;
}

// ---- what every row shares ------------------------------------------------------------

const char* const kPassword = "roads-password";
// Enough that the queues toward the local program are full when the far end ends.
const std::uint64_t kDownload = 2u << 20;
const std::uint64_t kUpload = 8u << 20;
// More than the client's queues toward a program that reads slowly can hold.
const std::uint64_t kLongDownload = 16u << 20;
// How long a relay certificate that expires during the row is valid: time for the
// client's start, its login and the tunnels before the one the row watches.
const long kBriefValidity = 6;

// The client's descriptors, less the pipes its threads keep for their next splice
// (each thread's stock is bounded by relay_move_cache::kKeep, counted apart).
struct Descriptors {
    std::size_t others = 0;
    std::size_t pipes = 0;
};

Descriptors descriptorsOf(pid_t pid) {
    Descriptors n;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(dir.c_str());
    if (!d) return n;
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char target[256] = {};
        const ssize_t len = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof(target) - 1);
        if (len > 5 && std::string(target, 5) == "pipe:") {
            ++n.pipes;
        } else {
            ++n.others;
        }
    }
    ::closedir(d);
    return n;
}

// What each descriptor of the client is, for a count that does not come back: a
// TCP socket by its local port and state (hex, as /proc/net/tcp has it), anything
// else by its link.
std::string whatDescriptorsAre(pid_t pid) {
    const std::set<std::string> mine = ProcessProbe::socketInodes(std::to_string(pid));
    std::string out;
    for (const ProcessProbe::TcpSocket& s : ProcessProbe::tcpSockets()) {
        if (mine.count(s.inode)) {
            out += " tcp:" + std::to_string(s.localPort) + "/" + s.state;
        }
    }
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(dir.c_str());
    if (!d) return out;
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char target[256] = {};
        if (::readlink((dir + "/" + e->d_name).c_str(), target, sizeof(target) - 1) <= 0) continue;
        const std::string link(target);
        if (link.compare(0, 5, "pipe:") != 0 && link.compare(0, 7, "socket:") != 0) {
            out += " " + link;
        }
    }
    ::closedir(d);
    return out;
}

std::size_t threadsOf(pid_t pid) {
    std::size_t n = 0;
    DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (!d) return 0;
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
    return n;
}

std::string patternDigest(std::uint64_t n) { return digestOf(relay_peer::pattern(0, n)); }

std::string uploadDigest(std::uint64_t n, unsigned seed) {
    std::string bytes(n, '\0');
    for (std::uint64_t i = 0; i < n; ++i) bytes[i] = patternByte(i, seed);
    return digestOf(bytes);
}

class TunnelRoads : public ::testing::TestWithParam<all_pairs::row> {
protected:
    // Two authorities: the relay and the gate are issued by the first; a CA rotation
    // brings in the second beside it.
    static void SetUpTestSuite() {
        // A drop rule that a killed test left behind would black-hole a port the
        // kernel hands to a peer here (a proxy's blocking connect to "::1 first" then
        // waits out the tunnel's deadline).
        std::string why;
        if (packet_filter::available(why)) packet_filter::removeStale();
        first = new test_pki("first");
        second = new test_pki("second");
        test_pki::request r;
        r.commonName = "relay.test";
        r.dnsNames = {"relay.test", test_names::one, test_names::v6First};
        r.ipAddresses = {"127.0.0.1"};
        server = new test_pki::issued(first->issue(r));
    }
    static void TearDownTestSuite() {
        delete server;
        delete second;
        delete first;
    }

    Naming naming() const { return static_cast<Naming>(GetParam()[kNaming]); }
    Proxy proxy() const { return static_cast<Proxy>(GetParam()[kProxy]); }
    Tls tls() const { return static_cast<Tls>(GetParam()[kTls]); }
    Path path() const { return static_cast<Path>(GetParam()[kPath]); }
    End end() const { return static_cast<End>(GetParam()[kEnd]); }
    While during() const { return static_cast<While>(GetParam()[kWhile]); }
    Dial dial() const { return static_cast<Dial>(GetParam()[kDial]); }
    Allow allow() const { return static_cast<Allow>(GetParam()[kAllow]); }
    // The clean ends go through the real relay; the others need a far end that
    // misbehaves on demand.
    bool throughDevrelay() const { return end() == farClean || end() == localFirst; }

    void SetUp() override {
        std::string why;
        if (naming() != numeric && !test_names::available(why)) GTEST_SKIP() << why;
        if (naming() == twoFirstSilent && !packet_filter::available(why)) GTEST_SKIP() << why;
        relayCert = *server;
        if (during() == certExpires) {
            test_pki::request r;
            r.commonName = "relay-brief.test";
            r.dnsNames = {"relay.test", test_names::one, test_names::v6First};
            r.ipAddresses = {"127.0.0.1"};
            r.validFor = kBriefValidity;
            relayExpires = std::chrono::system_clock::now() + std::chrono::seconds(kBriefValidity);
            relayCert = first->issue(r);
        }
        startRelay();
        startProxy();
        startGate();
        if (naming() == twoFirstSilent) {
            // Both links' first address never answers.
            std::string error;
            ASSERT_TRUE(filter.dropTo("::1", static_cast<unsigned short>(relayPort), error))
                << error;
            ASSERT_TRUE(filter.dropTo("::1", static_cast<unsigned short>(gatePort), error))
                << error;
        }
        writeClientConfig();
        client = box.spawn({"-d", "demo", kPassword}, "", "fg.out", "fg.err");
        ASSERT_TRUE(
            waitUntil([&] { return ended() || countOf(clientOut(), "login successful.\n") == 1; },
                      15s) &&
            !ended())
            << howItEnded() << "\n"
            << readFile(box.dir + "/fg.err");
        // Both ports open: the second one's listening socket counts among the
        // descriptors before the row, and over a slow gate link it may come later.
        ASSERT_TRUE(waitUntil([&] {
            const std::string out = clientOut();
            return countOf(out, ready(mappedPort, targetPort)) == 1 &&
                   countOf(out, ready(mappedPort2, echo.port())) == 1;
        })) << clientOut();
    }

    void TearDown() override {
        if (client <= 0) return;
        if (HasFailure()) {
            const std::string log = box.workerLog();
            std::fprintf(stderr, "---- client log (last 6 KiB) ----\n%s\n",
                         log.substr(log.size() > 6144 ? log.size() - 6144 : 0).c_str());
        }
        ::kill(client, SIGINT);
        EXPECT_EQ(ClientSandbox::waitExit(client, 20s), 0) << readFile(box.dir + "/fg.err");
        EXPECT_EQ(readFile(box.dir + "/fg.err").find("Sanitizer"), std::string::npos)
            << readFile(box.dir + "/fg.err");
    }

    std::string host() const {
        switch (naming()) {
            case numeric:
                return "127.0.0.1";
            case oneName:
                return test_names::one;
            default:
                return test_names::v6First;
        }
    }

    void startRelay() {
        if (throughDevrelay()) {
            std::vector<std::string> args{"--listen", "127.0.0.1:0"};
            if (tls() != plain) {
                writeFile(box.dir + "/relay.ini", "[relay]\ntls_cert_file=" + relayCert.cert +
                                                      "\ntls_key_file=" + relayCert.key + "\n");
                args.insert(args.begin(), {"-c", box.dir + "/relay.ini"});
            }
            relay = std::make_unique<PeerProcess>(box.dir, "devrelay", args);
            relayPort = relay->listenPort();
            ASSERT_NE(relayPort, 0) << relay->output();
            if (end() == farClean) {
                source = std::make_unique<source_server>(kDownload);
                targetPort = source->port();
            } else {
                targetPort = echo.port();
            }
            return;
        }
        std::shared_ptr<boost::asio::ssl::context> ctx;
        if (tls() != plain) {
            std::string error;
            ctx = tls_server_context::make(relayCert.cert, relayCert.key, "", error);
            ASSERT_TRUE(ctx) << error;
        }
        if (end() == closeWhileUploading) {
            halfClose = std::make_unique<half_close_relay>(kDownload, ctx);
            relayPort = halfClose->port();
        } else {
            hostile = std::make_unique<relay_peer>(ctx);
            relayPort = hostile->port();
        }
        // The gate only hands out flags here: the relay itself plays the far end.
        targetPort = echo.port();
    }

    void startProxy() {
        if (proxy() == direct) return;
        proxies = std::make_unique<proxy_process>(
            proxy() == httpConnect ? proxy_process::tinyproxy : proxy_process::microsocks);
        const char* scheme[] = {"", "http", "socks5", "socks5h"};
        proxyUrl = std::string(scheme[proxy()]) + "://127.0.0.1:" + std::to_string(proxies->port());
    }

    void startGate() {
        // The client's own ports: the same in every row of a process, since the
        // ports of the tunnels before still linger in TIME_WAIT (the client binds
        // them with SO_REUSEADDR; nothing else here could have them).
        static const int ports[] = {portForTheClient(), portForTheClient(), portForTheClient()};
        mappedPort = ports[0];
        mappedPort2 = ports[1];
        metricsPort = ports[2];
        std::string ini =
            "[gate]\nlisten_ip=127.0.0.1\nlisten_port=0\nrelay_ip=127.0.0.1\nrelay_port=" +
            std::to_string(relayPort) + "\n";
        if (naming() != numeric) ini += "relay_name=" + host() + "\n";
        if (tls() != plain) {
            ini += "tls_cert_file=" + server->cert + "\ntls_key_file=" + server->key + "\n";
        }
        ini += "[user.demo]\npassword_md5=" + util::getmd5(kPassword) +
               "\nmap1=" + std::to_string(mappedPort) + " 127.0.0.1 " + std::to_string(targetPort) +
               "\nmap2=" + std::to_string(mappedPort2) + " 127.0.0.1 " +
               std::to_string(echo.port()) + "\n";
        writeFile(box.dir + "/gate.ini", ini);
        gate = std::make_unique<PeerProcess>(box.dir, "devgate",
                                             std::vector<std::string>{"-c", box.dir + "/gate.ini"});
        ASSERT_TRUE(gate->waitOutput("devgate listening on")) << gate->output();
        gatePort = gate->listenPort();
        ASSERT_NE(gatePort, 0) << gate->output();
        if (!throughDevrelay()) gate->command("startconn external R-");
    }

    void writeClientConfig() {
        box.port = gatePort;
        box.writeConfig();
        std::string conf = readFile(box.dir + "/client.conf");
        conf.replace(conf.find("gatesvrip=127.0.0.1"), 19, "gatesvrip=" + host());
        conf += "listen_ip=127.0.0.1\nmetrics_listen=127.0.0.1:" + std::to_string(metricsPort) +
                "\nrelay_splice=" + (path() == splice ? "1" : "0") +
                "\nrelay_early_dial=" + (dial() == earlyDial ? "1" : "0") + "\n";
        if (allow() == allowList) conf += "relay_allow=127.0.0.0/8,::1/128\n";
        if (tls() != plain) {
            // A copy of its own, so that a rotation can change what the file holds.
            writeFile(box.dir + "/relay-ca.pem", readFile(first->caFile()));
            conf += "gate_tls=1\ngate_ca_file=" + first->caFile() +
                    "\nrelay_tls=1\nrelay_ca_file=" + box.dir + "/relay-ca.pem\n";
        }
        if (!proxyUrl.empty())
            conf += "gate_proxy=" + proxyUrl + "\nrelay_proxy=" + proxyUrl + "\n";
        writeFile(box.dir + "/client.conf", conf);
    }

    std::string clientOut() const { return readFile(box.dir + "/fg.out"); }
    // Whether the client is still running, and if not how it ended (reaped here).
    bool ended() {
        if (client > 0 && ::waitpid(client, &endStatus, WNOHANG) == client) client = -1;
        return client <= 0;
    }
    std::string howItEnded() {
        if (!ended()) return "the client still runs";
        const int status = endStatus;
        if (WIFSIGNALED(status))
            return std::string("the client died of ") + strsignal(WTERMSIG(status));
        return "the client exited with status " + std::to_string(WEXITSTATUS(status));
    }
    static std::string ready(int port, int target) {
        return "localport(" + std::to_string(port) +
               ") transfer to remote server(127.0.0.1:" + std::to_string(target) + ") is ready\n";
    }
    std::string metric(const std::string& name) const {
        auto m = scrape(metricsPort);
        return m.count(name) ? m[name] : "";
    }

    // What goes on while the tunnel runs: SIGHUP over the same file, over a file
    // whose relay authority has been rotated (the new one trusted beside the old), or
    // over a CA file that cannot be loaded (empty, as an editor leaves it half-way),
    // which must be refused with the running settings kept.
    void duringTheTunnel() {
        // A certificate runs out after the tunnel (see below): a program that stopped
        // reading this long would meet the lingering close's limits instead.
        if (during() == steady || during() == certExpires) return;
        if (during() == reloadCa) {
            writeFile(box.dir + "/relay-ca.pem",
                      readFile(second->caFile()) + readFile(first->caFile()));
        }
        if (during() == reloadBadCa) writeFile(box.dir + "/relay-ca.pem", "");
        const char* wanted[] = {"", "msg=nothing changed|", "changed=relay_tls_files|",
                                "msg=refused, the running settings stay|", ""};
        const std::size_t before = box.workerLog().size();
        ::kill(client, SIGHUP);
        std::string outcome;
        waitUntil(
            [&] {
                outcome = box.workerLog().substr(before);
                const std::size_t line = outcome.find("reload|");
                return line != std::string::npos && outcome.find("msg=", line) != std::string::npos;
            },
            10s);
        const std::size_t line = outcome.find("reload|");
        reloadLine = line == std::string::npos
                         ? "no reload logged"
                         : outcome.substr(line, outcome.find('\n', line) - line);
        reloaded = reloadLine.find(wanted[during()]) != std::string::npos;
    }

    // The far end's script for the row's tunnel on relay_peer.
    relay_script farEndScript() const {
        relay_script s{relay_step::Send(relay_peer::answer('b', "R")),
                       relay_step::Source(kDownload)};
        switch (end()) {
            case noCloseNotify:
                s.push_back(relay_step::Close());
                break;
            case farReset:
                s.push_back(relay_step::Reset());
                break;
            default:
                s.push_back(relay_step::End());
                break;
        }
        return s;
    }
    static relay_script echoScript() {
        return {relay_step::Send(relay_peer::answer('b', "R")), relay_step::Echo()};
    }

    // A short tunnel that ends cleanly (its TLS session is the one the next resumes).
    bool shortTunnelWorks(unsigned seed) {
        if (halfClose) {
            halfClose->echoMode(true);
            return roundTrip(mappedPort, 100000, seed);
        }
        if (hostile) {
            hostile->setScript(echoScript());
            return roundTrip(mappedPort, 100000, seed);
        }
        return roundTrip(mappedPort2, 100000, seed);
    }

    static test_pki* first;
    static test_pki* second;
    static test_pki::issued* server;
    // The relay's certificate in this row, and when a brief one runs out.
    test_pki::issued relayCert;
    std::chrono::system_clock::time_point relayExpires;

    ClientSandbox box;
    EchoServer echo;
    std::unique_ptr<PeerProcess> relay;
    std::unique_ptr<relay_peer> hostile;
    std::unique_ptr<half_close_relay> halfClose;
    std::unique_ptr<source_server> source;
    std::unique_ptr<proxy_process> proxies;
    std::unique_ptr<PeerProcess> gate;
    // Last, so gone first: no rule outlives the peers, whose ports the kernel may
    // hand to another process at once.
    packet_filter filter;
    std::string proxyUrl;
    int relayPort = 0;
    int gatePort = 0;
    int targetPort = 0;
    int mappedPort = 0;
    int mappedPort2 = 0;
    int metricsPort = 0;
    bool reloaded = true;
    std::string reloadLine;
    pid_t client = -1;
    int endStatus = 0;  // once ended() has reaped the client
};

test_pki* TunnelRoads::first = nullptr;
test_pki* TunnelRoads::second = nullptr;
test_pki::issued* TunnelRoads::server = nullptr;

TEST_P(TunnelRoads, EveryByteOrAResetAndNothingLeftBehind) {
    if (tls() == tlsResumed) {
        ASSERT_TRUE(shortTunnelWorks(1)) << "the tunnel that makes the session";
    }
    // Settled: no tunnel open, so that every descriptor counted is the client's own.
    ASSERT_TRUE(waitUntil([&] { return metric("client_tunnels_open") == "0"; }, 10s));
    const std::string resumedBefore = metric("client_relay_tls_resumed_total");
    const Descriptors fdsBefore = descriptorsOf(client);
    const std::string fdsBeforeAre = whatDescriptorsAre(client);
    const std::size_t farEnd = hostile     ? hostile->connectionCount()
                               : halfClose ? halfClose->connectionCount()
                                           : 0;
    if (hostile) hostile->setScript(farEndScript());
    if (halfClose) halfClose->echoMode(false);
    // The client has read the whole download from the relay: from here on the rest
    // of it waits in the queues toward the local program, and the relay's end follows.
    const std::string fromRelay = "client_tunnel_bytes_total{direction=\"from_relay\"}";
    const std::uint64_t relayBytesBefore = std::stoull("0" + metric(fromRelay));
    const auto began = std::chrono::steady_clock::now();
    auto downloadRead = [&] {
        // Bounded: a client that cannot queue it all still gets read.
        return std::stoull("0" + metric(fromRelay)) >= relayBytesBefore + kDownload ||
               std::chrono::steady_clock::now() - began > 5s;
    };

    LocalPlan plan;
    plan.seed = 7;
    plan.midway = [&] { duringTheTunnel(); };
    std::uint64_t want = kDownload;
    std::string wantDigest = patternDigest(kDownload);
    LocalEnd::how_t wantEnd = LocalEnd::eof;
    switch (end()) {
        case farClean:
            // The download sits in the queues toward us when the far end ends.
            plan.readWhen = downloadRead;
            break;
        case localFirst:
            plan.upload = want = 1u << 20;
            plan.halfCloseAfterUpload = true;
            wantDigest = uploadDigest(want, plan.seed);
            break;
        case closeNotify:
            break;
        case noCloseNotify:
            plan.readWhen = downloadRead;
            wantEnd = LocalEnd::reset;
            break;
        case farReset:
            plan.readWhen = [&] { return hostile->info(farEnd).done; };
            break;
        case closeWhileUploading:
            plan.upload = kUpload;
            break;
    }
    const LocalEnd got = talkThrough(mappedPort, plan);
    EXPECT_TRUE(reloaded) << reloadLine;

    if (end() == farReset) {
        // Whatever came before the reset is the start of what was sent. A proxy ends
        // the tunnel with a FIN where the relay reset it: under TLS the client sees
        // the close_notify missing, in plain only the FIN.
        const LocalEnd::how_t seen =
            proxy() != direct && tls() == plain ? LocalEnd::eof : LocalEnd::reset;
        EXPECT_EQ(nameOf(got.how), std::string(nameOf(seen)));
        EXPECT_LE(got.received, kDownload);
        EXPECT_EQ(got.digest, patternDigest(got.received)) << got.received << " bytes";
    } else if (end() == closeWhileUploading && proxy() != direct && got.how == LocalEnd::reset) {
        // A proxy closes the relay's end with the program's bytes unread: its kernel
        // answers with a reset, which throws away what of the answer and its end of
        // stream had not gone out yet. The client passes on the reset it saw, after
        // the start of what was sent (a reset behind the end of stream is a clean
        // end: FarEndResetsBehindItsEnd).
        EXPECT_LE(got.received, kDownload);
        EXPECT_EQ(got.digest, patternDigest(got.received)) << got.received << " bytes";
        EXPECT_NE(box.workerLog().find("reason=reset|"), std::string::npos);
    } else {
        EXPECT_EQ(nameOf(got.how), std::string(nameOf(wantEnd)));
        EXPECT_EQ(got.received, want);
        EXPECT_EQ(got.digest, wantDigest);
    }
    // A clean end is answered cleanly: with the client's close_notify (or FIN) once
    // the bytes in flight are written.
    if (end() == closeNotify) {
        EXPECT_TRUE(hostile->waitDone(farEnd, 10s));
        EXPECT_EQ(hostile->info(farEnd).client_end, "eof");
    }
    if (end() == closeWhileUploading) {
        EXPECT_TRUE(halfClose->waitEnded(farEnd, 10s));
        EXPECT_EQ(halfClose->info(farEnd).client_end, "eof");
        // The lingering close drops what the program still sends once the relay has
        // ended; the program was uploading all along.
        EXPECT_GT(got.uploaded, 0u);
    }
    if (tls() == tlsResumed) {
        EXPECT_NE(metric("client_relay_tls_resumed_total"), resumedBefore)
            << "the row's tunnel did not resume the session";
    }

    // The client goes on: alive, still logged in once, and a new tunnel works.
    ASSERT_EQ(howItEnded(), "the client still runs");
    if (during() == certExpires) {
        // The certificate the row's tunnel was verified with runs out.
        ASSERT_TRUE(waitUntil(
            [&] {
                return std::chrono::system_clock::now() > relayExpires + std::chrono::seconds(1);
            },
            std::chrono::seconds(kBriefValidity + 5)));
    }
    const auto newTunnel = std::chrono::steady_clock::now();
    if (during() == certExpires) {
        // No session outlives the certificate it was verified with: the new tunnel
        // takes a full handshake, and that fails.
        EXPECT_FALSE(shortTunnelWorks(2)) << "a resumed session outlived its certificate";
        EXPECT_TRUE(waitUntil([&] {
            return box.workerLog().find("certificate verify failed: certificate has expired") !=
                   std::string::npos;
        }));
    } else {
        EXPECT_TRUE(shortTunnelWorks(2)) << "no new tunnel after the row";
    }
    if (naming() == twoFirstSilent && proxy() == direct && during() != certExpires) {
        // The address that connected goes first: no new wait for the silent one.
        EXPECT_LT(msSince(newTunnel), 250) << "the dead first address was tried again";
    }
    EXPECT_EQ(countOf(clientOut(), "login successful.\n"), 1u);
    // Within the lingering close's limits every socket of the row's tunnels is gone
    // (the count before may hold a metrics connection on its way out).
    EXPECT_TRUE(waitUntil([&] { return descriptorsOf(client).others <= fdsBefore.others; }, 15s))
        << descriptorsOf(client).others << " descriptors:" << whatDescriptorsAre(client) << "\n"
        << fdsBefore.others << " before:" << fdsBeforeAre;
    // Each end of a pipe is a descriptor.
    EXPECT_LE(descriptorsOf(client).pipes, 2 * relay_move_cache::kKeep * threadsOf(client));
}

INSTANTIATE_TEST_SUITE_P(Roads, TunnelRoads, ::testing::ValuesIn(roadRows()), rowName);

// Where many tunnels meet one name: a burst of new tunnels to a relay named by a slow
// name, or through a proxy named by it, makes one lookup of it (the others wait for
// it and share its answer), not one per tunnel on the port's one resolver thread.
TEST(TunnelRoadLookups, ABurstOfTunnelsSharesOneLookupOfEachName) {
    std::string why;
    if (!slow_resolver::available(why)) GTEST_SKIP() << why;
    const struct {
        const char* name;
        bool proxyByName;
    } cases[] = {{"the relay named by it", false}, {"a SOCKS5 proxy named by it", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClientSandbox box;
        EchoServer echo;
        slow_resolver dns(100ms);
        PeerProcess relay(box.dir, "devrelay", {"--listen", "127.0.0.1:0"});
        ASSERT_NE(relay.listenPort(), 0) << relay.output();
        std::unique_ptr<proxy_process> socks;
        const int mapped = portForTheClient();
        writeFile(box.dir + "/gate.ini",
                  "[gate]\nlisten_ip=127.0.0.1\nlisten_port=0\nrelay_ip=127.0.0.1\nrelay_port=" +
                      std::to_string(relay.listenPort()) + "\n" +
                      (c.proxyByName ? "" : std::string("relay_name=") + slow_resolver::name + "\n") +
                      "[user.demo]\npassword_md5=" + util::getmd5(kPassword) + "\nmap1=" +
                      std::to_string(mapped) + " 127.0.0.1 " + std::to_string(echo.port()) + "\n");
        PeerProcess gate(box.dir, "devgate", {"-c", box.dir + "/gate.ini"});
        ASSERT_TRUE(gate.waitOutput("devgate listening on")) << gate.output();
        box.port = gate.listenPort();
        box.writeConfig();
        std::string conf = readFile(box.dir + "/client.conf") + "listen_ip=127.0.0.1\n";
        if (c.proxyByName) {
            socks = std::make_unique<proxy_process>(proxy_process::microsocks);
            conf += std::string("relay_proxy=socks5://") + slow_resolver::name + ":" +
                    std::to_string(socks->port()) + "\n";
        }
        writeFile(box.dir + "/client.conf", conf);
        const pid_t client = box.spawn({"-d", "demo", kPassword}, "", "fg.out", "fg.err");
        ASSERT_TRUE(waitUntil([&] {
            return countOf(readFile(box.dir + "/fg.out"), ") is ready\n") == 1;
        }, 10s)) << readFile(box.dir + "/fg.err");

        const int burst = 30;
        std::atomic<int> good{0};
        std::vector<std::thread> tunnels;
        for (int t = 0; t < burst; ++t) {
            tunnels.emplace_back([&, t] { good += roundTrip(mapped, 10000, 40 + t) ? 1 : 0; });
        }
        for (auto& t : tunnels) t.join();
        EXPECT_EQ(good, burst);
        // One lookup asks for both address families.
        EXPECT_LE(dns.questions(slow_resolver::name), 2) << "lookups of one name were not shared";
        ::kill(client, SIGINT);
        EXPECT_EQ(ClientSandbox::waitExit(client, 20s), 0);
    }
}

// A far end that ends its answer and then closes with the program's upload unread,
// as a proxy does when the relay ends: its kernel answers the client's next upload
// with a reset behind the end of stream. The client has taken every byte before that
// end (the far end waits for it), while the program reads slowly: the answer waits in
// the client's queues, and the program gets all of it and a clean end.
TEST(TunnelRoadEnds, AResetBehindTheEndOfStreamIsACleanEnd) {
    for (const bool splice : {true, false}) {
        SCOPED_TRACE(splice ? "splice" : "buffered");
        ClientSandbox box;
        EchoServer echo;
        half_close_relay relay(kLongDownload, nullptr);
        relay.resetAfterEnd(true);
        const int mapped = portForTheClient();
        writeFile(box.dir + "/gate.ini",
                  "[gate]\nlisten_ip=127.0.0.1\nlisten_port=0\nrelay_ip=127.0.0.1\nrelay_port=" +
                      std::to_string(relay.port()) + "\n[user.demo]\npassword_md5=" +
                      util::getmd5(kPassword) + "\nmap1=" + std::to_string(mapped) +
                      " 127.0.0.1 " + std::to_string(echo.port()) + "\n");
        PeerProcess gate(box.dir, "devgate", {"-c", box.dir + "/gate.ini"});
        ASSERT_TRUE(gate.waitOutput("devgate listening on")) << gate.output();
        // The gate only hands out flags: the relay itself plays the far end.
        gate.command("startconn external R-");
        box.port = gate.listenPort();
        box.writeConfig();
        writeFile(box.dir + "/client.conf", readFile(box.dir + "/client.conf") +
                                                "listen_ip=127.0.0.1\nrelay_splice=" +
                                                (splice ? "1" : "0") + "\n");
        const pid_t client = box.spawn({"-d", "demo", kPassword}, "", "fg.out", "fg.err");
        ASSERT_TRUE(waitUntil([&] {
            return countOf(readFile(box.dir + "/fg.out"), ") is ready\n") == 1;
        }, 10s)) << readFile(box.dir + "/fg.err");

        LocalPlan plan;
        plan.upload = 64u << 20;
        plan.seed = 3;
        plan.readPause = 2ms;
        const LocalEnd got = talkThrough(mapped, plan);
        EXPECT_EQ(relay.info(0).client_end, "reset by us");
        EXPECT_EQ(nameOf(got.how), std::string(nameOf(LocalEnd::eof)));
        EXPECT_EQ(got.received, kLongDownload);
        EXPECT_EQ(got.digest, patternDigest(kLongDownload));
        if (HasFailure()) std::fprintf(stderr, "%s\n", box.workerLog().c_str());
        ::kill(client, SIGINT);
        EXPECT_EQ(ClientSandbox::waitExit(client, 20s), 0);
    }
}

}  // namespace
