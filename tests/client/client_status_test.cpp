// `client status` and `client drain` against the real client in the foreground, with
// devgate, devrelay and live tunnels; and the control socket's defences against
// peers that are not its own or do not speak its frames.

#include "client_status.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "client_sandbox.h"
#include "client_stack_test.h"
#include "base/control_frame.h"
#include "json_check.h"
#include "log_text.h"
#include "test_pki.h"
#include "text_file.h"
#include "tunnel_traffic.h"
#include "wait_until.h"

namespace {

using namespace client_test;
using namespace std::chrono_literals;
typedef std::chrono::steady_clock steady;

// What the gate hands out arrives as proto2 strings, which carry any bytes: a
// target, a relay name, a logout text. The document stays JSON that strict readers
// take (bytes that are no UTF-8 become U+FFFD, text that is stays as it is), and the
// table obeys no terminal control.
TEST(ClientStatusText, StringsFromTheGateStayJsonAndMoveNoTerminal) {
    client_status::snapshot s;
    s.gate.user = "al\"ice\\";
    s.gate.gate = "gate.example:443";
    s.gate.lastError = "forced out by the gate: gr\xc3\xb6\xc3\x9f" "e \xff\xfe cut \xe2\x82";
    local_relay_mgr::view::port port;
    port.listenport = 8022;
    port.target = LocalTarget{"10.0.0.1\x1b[2J\xc0\xaf", 22};
    s.relays.ports.push_back(port);
    local_relay_mgr::view::tunnel tunnel;
    tunnel.key = "000f-1";
    tunnel.listenport = 8022;
    tunnel.relay = "\x1b]0;owned\x07relay\xed\xa0\x80" + std::string(300, 'r') + ".example:443";
    tunnel.path = "splice";
    s.relays.tunnels.push_back(tunnel);

    const std::string json = client_status::json(s);
    std::size_t at = 0;
    EXPECT_TRUE(JsonCheck::valid(json, &at)) << "at " << at << ": " << json;
    EXPECT_NE(json.find("\"user\":\"al\\\"ice\\\\\""), std::string::npos) << json;
    EXPECT_NE(json.find("gr\xc3\xb6\xc3\x9f" "e \\ufffd\\ufffd cut \\ufffd"), std::string::npos)
        << json;

    const std::string table = client_status::table(s);
    EXPECT_EQ(table.find('\x1b'), std::string::npos) << table;
    EXPECT_EQ(table.find('\x07'), std::string::npos) << table;
    EXPECT_NE(table.find("10.0.0.1\\x1b[2J"), std::string::npos) << table;
    EXPECT_NE(table.find("\\x1b]0;owned\\x07relay"), std::string::npos) << table;
    // However long, the gate's text ends its own row.
    EXPECT_NE(table.find(std::string(300, 'r') + ".example:443\n"), std::string::npos) << table;
}

// Ages in seconds keep their milliseconds however long the client has run: months of
// uptime are not rounded to six digits.
TEST(ClientStatusText, AgesStayExactAfterMonths) {
    client_status::snapshot s;
    s.uptime = std::chrono::hours(24 * 100) + std::chrono::milliseconds(1500);
    local_relay_mgr::view::tunnel tunnel;
    tunnel.key = "000f-1";
    tunnel.age = std::chrono::hours(24 * 30) + std::chrono::milliseconds(250);
    tunnel.path = "splice";
    s.relays.tunnels.push_back(tunnel);
    const std::string json = client_status::json(s);
    EXPECT_NE(json.find("\"uptime_s\":8640001.500,"), std::string::npos) << json;
    EXPECT_NE(json.find("\"age_s\":2592000.250,"), std::string::npos) << json;
    EXPECT_TRUE(JsonCheck::valid(json)) << json;
}

// Sends all of data on the non-blocking fd, then reads until want bytes came back;
// both bounded.
bool sendAll(int fd, const std::string& data, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = steady::now() + timeout;
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN) return false;
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, msLeft(deadline)) <= 0) return false;
    }
    return true;
}

std::string readFor(int fd, std::size_t want, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = steady::now() + timeout;
    std::string got;
    char chunk[4096];
    while (got.size() < want) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, msLeft(deadline)) <= 0) break;
        const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
        if (n <= 0) break;
        got.append(chunk, static_cast<std::size_t>(n));
    }
    return got;
}

// Waits until the peer closes fd: true when it did within timeout.
bool closedWithin(int fd, std::chrono::milliseconds timeout) {
    const auto deadline = steady::now() + timeout;
    char chunk[256];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, msLeft(deadline)) <= 0) return false;
        const ssize_t n = ::recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN)) return true;
    }
}

int connectUnix(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address;
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

class ClientStatus : public ClientStackTest {
protected:
    std::string socketPath() const { return box.dir + "/run/pid_client/client.sock"; }

    // A live tunnel that has carried n bytes each way (echoed); its local socket.
    int liveTunnel(std::size_t n, unsigned seed) {
        farEndsFor(1);
        const int fd = connectTo(mappedPort);
        if (fd < 0) return -1;
        std::string data(n, '\0');
        for (std::size_t i = 0; i < n; ++i) data[i] = patternByte(i, seed);
        if (!sendAll(fd, data) || readFor(fd, n) != data) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    RunResult status(bool json) {
        return json ? box.run({"status", "--json"}) : box.run({"status"});
    }

    // The two byte counts of the only tunnel in a status document; false without one.
    static bool tunnelBytes(const std::string& doc, unsigned long& toRelay,
                            unsigned long& fromRelay) {
        std::smatch m;
        static const std::regex bytes("\"bytes_to_relay\":([0-9]+),\"bytes_from_relay\":([0-9]+)");
        if (!std::regex_search(doc, m, bytes)) return false;
        toRelay = std::stoul(m[1]);
        fromRelay = std::stoul(m[2]);
        return true;
    }
};

TEST_F(ClientStatus, ShowsTheGateThePortAndALiveTunnelWithItsBytes) {
    build(Layout());
    startClient();
    const int fd = liveTunnel(3000, 7);
    ASSERT_GE(fd, 0);

    // The counts follow the bytes as the tunnel's threads move them.
    RunResult json;
    unsigned long toRelay = 0, fromRelay = 0;
    EXPECT_TRUE(waitUntil([&] {
        json = status(true);
        return json.status == 0 && tunnelBytes(json.out, toRelay, fromRelay) && toRelay == 3000 &&
               fromRelay == 3000;
    })) << json.out << json.err;
    // Nothing but the document on standard output, for a program to read.
    EXPECT_EQ(json.out.substr(0, 7), "{\"pid\":") << json.out;
    EXPECT_TRUE(JsonCheck::valid(json.out)) << json.out;
    EXPECT_NE(json.out.find("\"login\":\"logged_in\",\"user\":\"demo\",\"link_up\":true,\"gate\":\"127.0.0.1:" +
                            std::to_string(gatePort) + "\""),
              std::string::npos)
        << json.out;
    EXPECT_NE(json.out.find("\"tls\":false"), std::string::npos);
    EXPECT_NE(json.out.find("{\"port\":" + std::to_string(mappedPort) + ",\"target\":\"127.0.0.1:" +
                            std::to_string(targetPort) +
                            "\",\"tunnels_open\":1,\"accepted\":1,\"refused\":0}"),
              std::string::npos)
        << json.out;
    EXPECT_NE(json.out.find("\"relay\":\"127.0.0.1:" + std::to_string(relayPort) +
                            "\",\"path\":\"splice\""),
              std::string::npos)
        << json.out;
    EXPECT_NE(json.out.find("\"lingering\":[]"), std::string::npos);

    // A second tunnel, younger: the older one is listed first.
    const int second = liveTunnel(10, 9);
    ASSERT_GE(second, 0);
    EXPECT_TRUE(waitUntil([&] {
        json = status(true);
        return countOf(json.out, "\"bytes_to_relay\":") == 2;
    })) << json.out;
    EXPECT_LT(json.out.find("\"bytes_to_relay\":3000"), json.out.find("\"bytes_to_relay\":10,"))
        << json.out;

    const RunResult table = status(false);
    EXPECT_EQ(table.status, 0) << table.err;
    EXPECT_NE(table.out.find("Gate link: logged_in as demo"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("Tunnels: 2"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("Ports: 1"), std::string::npos) << table.out;
    ::close(fd);
    ::close(second);
    stopClientCleanly();
    // The socket goes with the instance.
    EXPECT_EQ(status(true).status, 3);
}

// The gate link over TLS, cut once: the status shows the full handshake first, then
// the cut as the last error with its time, and the resumed session of the new link.
TEST_F(ClientStatus, ShowsTlsResumptionAndTheLastErrorOfTheGateLink) {
    Layout l;
    l.gateViaProxy = true;
    build(l);
    test_pki pki;
    const test_pki::issued cert = pki.issueServer();
    gate.reset();
    std::string ini = readFile(box.dir + "/gate.ini");
    ini.insert(ini.find("[user.demo]"),
               "tls_cert_file=" + cert.cert + "\ntls_key_file=" + cert.key + "\n");
    writeFile(box.dir + "/gate.ini", ini);
    startGate();
    writeFile(box.dir + "/client.conf", readFile(box.dir + "/client.conf") +
                                            "gate_tls=1\ngate_ca_file=" + pki.caFile() +
                                            "\ngate_server_name=gate.test\n");
    startClient();

    const std::string gateText = "\"gate\":\"127.0.0.1:" + std::to_string(box.port) + "\"";
    RunResult json = status(true);
    EXPECT_NE(json.out.find(gateText + ",\"address\":\"127.0.0.1:" + std::to_string(box.port) +
                            "\",\"proxy\":\"\",\"tls\":true,\"tls_resumed\":false"),
              std::string::npos)
        << json.out;
    EXPECT_NE(json.out.find("\"last_error\":\"\",\"last_error_at\":\"\""), std::string::npos)
        << json.out;

    ASSERT_EQ(gateProxy->execute("cut rst").rfind("ok", 0), 0u);
    ASSERT_TRUE(waitClient("login successful.\n", 2, 20s)) << clientOut();
    EXPECT_TRUE(waitUntil([&] {
        json = status(true);
        return json.out.find("\"link_up\":true") != std::string::npos &&
               json.out.find("\"tls\":true,\"tls_resumed\":true") != std::string::npos;
    })) << json.out;
    std::smatch m;
    EXPECT_TRUE(std::regex_search(
        json.out, m,
        std::regex("\"last_error\":\"[^\"]+\",\"last_error_at\":\"20[0-9]{2}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z\"")))
        << json.out;
    const RunResult table = status(false);
    EXPECT_NE(table.out.find("  TLS       yes, session resumed\n"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("  last error 20"), std::string::npos) << table.out;
    stopClientCleanly();
}

// The gate refuses a flag: counted on the port, next to what it accepted.
TEST_F(ClientStatus, CountsRefusedConnectionsOnTheirPort) {
    build(Layout());
    startClient();
    gate->command("startconn refuse 5");
    EXPECT_TRUE(closedByClient(mappedPort));
    RunResult json;
    EXPECT_TRUE(waitUntil([&] {
        json = status(true);
        return json.out.find("\"accepted\":1,\"refused\":1}") != std::string::npos;
    })) << json.out;
    // The refused connection is over: a drain has nothing to wait for.
    const RunResult drain = box.run({"drain", "10"});
    EXPECT_EQ(drain.status, 0) << drain.out << drain.err;
    EXPECT_NE(drain.out.find("; 0 tunnels open,"), std::string::npos) << drain.out;
    EXPECT_EQ(ClientSandbox::waitExit(client, 20s), 0) << clientErr();
    client = -1;
}

TEST(ClientStatusNothingRuns, ExitsThreeForStatusAndDrain) {
    ClientSandbox box;
    box.writeConfig();
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"status"}, {"status", "--json"}, {"drain", "5"}}) {
        const RunResult r = box.run(args);
        EXPECT_EQ(r.status, 3) << args[0] << r.out << r.err;
        EXPECT_NE(r.err.find("client is not running"), std::string::npos) << r.err;
    }
    // A socket left by an instance that died answers nobody: not running either.
    ASSERT_EQ(::mkdir((box.dir + "/run").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((box.dir + "/run/pid_client").c_str(), 0700), 0);
    const std::string path = box.dir + "/run/pid_client/client.sock";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address;
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
    EXPECT_EQ(box.run({"status"}).status, 3);
    EXPECT_EQ(box.run({"status", "--socket", box.dir + "/elsewhere.sock"}).status, 3);
}

// An instance that accepts nothing (stopped, or its control thread stuck) with its
// queue full: `client status` gives up within its time-out instead of waiting in
// connect(2) for ever.
TEST(ClientStatusNothingRuns, AnInstanceThatAcceptsNothingFailsInTime) {
    ClientSandbox box;
    box.writeConfig();
    const std::string path = box.dir + "/busy.sock";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address;
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    std::vector<int> queued;
    for (int i = 0; i < 8; ++i) {
        const int fd = connectUnix(path);
        if (fd < 0) break;
        queued.push_back(fd);
    }
    ASSERT_LT(queued.size(), 8u) << "the queue never filled";

    const auto start = steady::now();
    const pid_t asking = box.spawn({"status", "--socket", path}, "", "busy.out", "busy.err");
    EXPECT_EQ(ClientSandbox::waitExit(asking, 30s), 1) << readFile(box.dir + "/busy.err");
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - start).count(),
              20000);
    EXPECT_NE(readFile(box.dir + "/busy.err").find("no answer in time"), std::string::npos)
        << readFile(box.dir + "/busy.err");
    for (const int fd : queued) ::close(fd);
    ::close(listener);
}

// Peers that are silent, trickle, send garbage or more than a request may be: each
// is closed within 2 s, the instance answers a real request meanwhile, and a tunnel
// goes on carrying bytes.
TEST_F(ClientStatus, PeersThatDoNotSpeakTheFramesAreClosedWithinTwoSeconds) {
    build(Layout());
    startClient();
    const int tunnel = liveTunnel(100, 3);
    ASSERT_GE(tunnel, 0);

    struct stat st;
    ASSERT_EQ(::stat(socketPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);

    const std::string head = control_frame::encode("status json").substr(0, 6);
    const std::vector<std::string> sends = {
        "",                                    // silent
        head,                                  // half a request, then silence
        "GET /metrics HTTP/1.1\r\n\r\n",       // not a frame: its "length" is too long
        std::string(4, '\0'),                  // an empty frame
        control_frame::encode(std::string(5000, 'x')),  // longer than any request
    };
    std::vector<int> peers;
    const auto start = steady::now();
    for (const std::string& s : sends) {
        const int fd = connectUnix(socketPath());
        ASSERT_GE(fd, 0);
        if (!s.empty()) {
            ASSERT_TRUE(sendAll(fd, s));
        }
        peers.push_back(fd);
    }
    // Meanwhile the tunnel flows and a real request is answered.
    std::string more(20000, 'q');
    EXPECT_TRUE(sendAll(tunnel, more));
    EXPECT_EQ(readFor(tunnel, more.size()), more);
    const RunResult answered = status(true);
    EXPECT_EQ(answered.status, 0) << answered.err;
    for (std::size_t i = 0; i < peers.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(closedWithin(peers[i], 2500ms));
        ::close(peers[i]);
    }
    EXPECT_LT(steady::now() - start, 3s);
    EXPECT_EQ(readFor(tunnel, 1, 0ms), "");
    EXPECT_TRUE(sendAll(tunnel, "after"));
    EXPECT_EQ(readFor(tunnel, 5), "after");
    ::close(tunnel);
    stopClientCleanly();
}

// SO_PEERCRED: with the file system opened to everyone, a peer of another user still
// gets no answer; root (this test) does.
TEST_F(ClientStatus, APeerOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as nobody";
    build(Layout());
    startClient();
    for (const std::string& dir : {box.dir, box.dir + "/run", box.dir + "/run/pid_client"}) {
        ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    }
    ASSERT_EQ(::chmod(socketPath().c_str(), 0666), 0);

    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
        const int fd = connectUnix(socketPath());
        if (fd < 0) ::_exit(11);
        // The instance may close on the peer before the question is out: a send that
        // meets the close is the refusal too.
        if (!sendAll(fd, control_frame::encode("status json"))) {
            ::_exit(errno == EPIPE || errno == ECONNRESET ? 0 : 12);
        }
        // Closed without a byte of answer: refused.
        ::_exit(readFor(fd, 1, 3s).empty() ? 0 : 13);
    }
    ASSERT_GT(child, 0);
    EXPECT_EQ(ClientSandbox::waitExit(child, 10s), 0);
    EXPECT_EQ(status(true).status, 0);
    stopClientCleanly();
}

// Drain with a tunnel that ends: no port accepts, progress is printed, and once the
// tunnel closes the instance stops as a stop does.
TEST_F(ClientStatus, DrainWaitsForTheLiveTunnelThenStops) {
    build(Layout());
    startClient();
    const int tunnel = liveTunnel(500, 5);
    ASSERT_GE(tunnel, 0);

    const pid_t drain = box.spawn({"drain", "30"}, "", "drain.out", "drain.err");
    ASSERT_TRUE(waitUntil([&] { return readFile(box.dir + "/drain.out").find("1 tunnel open") !=
                                       std::string::npos; }))
        << readFile(box.dir + "/drain.out") << readFile(box.dir + "/drain.err");
    // The port is closed; the tunnel still carries.
    EXPECT_TRUE(waitUntil([&] {
        const int probe = connectTo(mappedPort);
        if (probe < 0) return true;
        ::close(probe);
        return false;
    }));
    EXPECT_TRUE(sendAll(tunnel, "still"));
    EXPECT_EQ(readFor(tunnel, 5), "still");
    RunResult json = status(true);
    EXPECT_NE(json.out.find("\"draining\":true"), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("\"ports\":[]"), std::string::npos) << json.out;

    ::close(tunnel);
    EXPECT_EQ(ClientSandbox::waitExit(client, 20s), 0) << clientErr();
    client = -1;
    EXPECT_EQ(ClientSandbox::waitExit(drain, 20s), 0) << readFile(box.dir + "/drain.err");
    const std::string out = readFile(box.dir + "/drain.out");
    EXPECT_NE(out.find("draining: 0 tunnels open"), std::string::npos) << out;
    EXPECT_NE(out.find("drained: every tunnel has ended, stopping"), std::string::npos) << out;
    EXPECT_NE(clientOut().find("exit.\n"), std::string::npos);
    EXPECT_EQ(clientErr().find("Sanitizer"), std::string::npos) << clientErr();
}

// The relay ends a tunnel cleanly while its program keeps the connection open: the
// local socket lingers, its answer written but perhaps not yet read. The drain waits
// for it as for a tunnel (a stop would close it with the program's input unread, and
// the kernel's reset would throw the answer away), and stops once the program closes.
TEST_F(ClientStatus, DrainWaitsForALingeringSocket) {
    Layout l;
    l.relayViaProxy = true;
    build(l);
    startClient();
    // The relay's answer record and one echoed byte, then its end.
    ASSERT_EQ(relayProxy->execute("cut fin down 79"), "ok cut");
    farEndsFor(1);
    const int fd = connectTo(mappedPort);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, "x"));
    EXPECT_EQ(readFor(fd, 1), "x");
    RunResult json;
    ASSERT_TRUE(waitUntil([&] {
        json = status(true);
        return json.out.find("\"tunnels\":[]") != std::string::npos &&
               json.out.find("\"lingering\":[\n{") != std::string::npos;
    })) << json.out;

    const pid_t drain = box.spawn({"drain", "30"}, "", "drain.out", "drain.err");
    EXPECT_TRUE(waitUntil([&] {
        return readFile(box.dir + "/drain.out").find("0 tunnels open, 1 socket lingering") !=
               std::string::npos;
    })) << readFile(box.dir + "/drain.out") << readFile(box.dir + "/drain.err");
    EXPECT_TRUE(ClientSandbox::alive(client)) << "stopped with a socket lingering";

    // The program reads to the end and closes: the drain is over.
    EXPECT_TRUE(closedWithin(fd, 2s));
    ::close(fd);
    EXPECT_EQ(ClientSandbox::waitExit(client, 20s), 0) << clientErr();
    client = -1;
    EXPECT_EQ(ClientSandbox::waitExit(drain, 20s), 0) << readFile(box.dir + "/drain.err");
    const std::string out = readFile(box.dir + "/drain.out");
    EXPECT_NE(out.find("drained: every tunnel has ended, stopping"), std::string::npos) << out;
    EXPECT_EQ(clientErr().find("Sanitizer"), std::string::npos) << clientErr();
}

// A connection accepted before the drain whose flag the gate has not answered yet is
// a tunnel in the making: the drain waits for it as for a tunnel, here until its
// time-out, where a drain that saw no tunnel would stop at once and reset it.
TEST_F(ClientStatus, DrainWaitsForAConnectionWhoseFlagIsPending) {
    build(Layout());
    startClient();
    gate->command("startconn silent");
    const int fd = connectTo(mappedPort);
    ASSERT_GE(fd, 0);
    RunResult json;
    ASSERT_TRUE(waitUntil([&] {
        json = status(true);
        return json.out.find("\"accepted\":1,") != std::string::npos;
    })) << json.out;

    const RunResult drain = box.run({"drain", "1"});
    EXPECT_EQ(drain.status, 1) << drain.out << drain.err;
    EXPECT_NE(drain.out.find("draining: no port accepts new connections; 1 tunnel open"),
              std::string::npos)
        << drain.out;
    EXPECT_NE(drain.out.find("drain time-out: 1 tunnel still open, stopping now"),
              std::string::npos)
        << drain.out;
    EXPECT_EQ(ClientSandbox::waitExit(client, 20s), 0) << clientErr();
    client = -1;
    EXPECT_TRUE(closedWithin(fd, 5s));
    ::close(fd);
}

// Drain with a tunnel that does not end: the time-out stops the instance anyway, the
// tunnel's program sees its end, and the drain says so in its status.
TEST_F(ClientStatus, DrainTimeOutStopsWithTheTunnelStillOpen) {
    build(Layout());
    startClient();
    const int tunnel = liveTunnel(500, 6);
    ASSERT_GE(tunnel, 0);

    const auto start = steady::now();
    const pid_t drain = box.spawn({"drain", "1"}, "", "drain.out", "drain.err");
    EXPECT_EQ(ClientSandbox::waitExit(client, 20s), 0) << clientErr();
    client = -1;
    EXPECT_EQ(ClientSandbox::waitExit(drain, 20s), 1) << readFile(box.dir + "/drain.err");
    EXPECT_GE(steady::now() - start, 1s);
    const std::string out = readFile(box.dir + "/drain.out");
    EXPECT_NE(out.find("drain time-out: 1 tunnel still open, stopping now"), std::string::npos)
        << out;
    EXPECT_TRUE(closedWithin(tunnel, 5s));
    ::close(tunnel);
    EXPECT_EQ(clientErr().find("Sanitizer"), std::string::npos) << clientErr();
}

}  // namespace

namespace {

// Under the --start supervisor a drain ends as --stop does: the whole process tree
// goes and so does the pid file, where a worker that merely exited would be started
// again.
TEST(ClientDrainDaemon, EndsTheSupervisedInstanceAsStopDoes) {
    client_test::ClientSandbox box;
    box.writeConfig();
    ASSERT_TRUE(box.startGate({{"alice", "s3cret"}}));
    ASSERT_TRUE(box.startDaemon()) << box.startOutput() << client_test::readFile(box.dir + "/start.err");
    const pid_t supervisor = box.supervisorPid();
    const pid_t worker = box.workerPid();
    ASSERT_GT(supervisor, 0);
    ASSERT_GT(worker, 0);
    const client_test::RunResult status = box.run({"status", "--json"});
    ASSERT_EQ(status.status, 0) << status.err;
    EXPECT_NE(status.out.find("{\"pid\":" + std::to_string(worker) + ","), std::string::npos)
        << status.out;

    const client_test::RunResult drain = box.run({"drain", "10"});
    EXPECT_EQ(drain.status, 0) << drain.out << drain.err;
    EXPECT_NE(drain.out.find("drained: every tunnel has ended, stopping"), std::string::npos)
        << drain.out;
    EXPECT_TRUE(waitUntil([&] {
        return !client_test::ClientSandbox::alive(supervisor) &&
               !client_test::ClientSandbox::alive(worker);
    }, std::chrono::seconds(10)));
    struct stat st;
    EXPECT_NE(::stat(box.pidFile().c_str(), &st), 0) << "the pid file stays";
    EXPECT_EQ(box.run({"status"}).status, 3);
}

// A foreground instance answers on the control socket while a daemon of the same
// settings runs beside it (its pid file, no socket of its own): the drain stops the
// instance it drained, never the daemon the pid file names.
TEST(ClientDrainDaemon, StopsTheInstanceItDrainedNotTheOneThePidFileNames) {
    client_test::ClientSandbox box;
    box.writeConfig();
    ASSERT_TRUE(box.startGate({{"alice", "s3cret"}, {"bob", "b0b"}}));
    const pid_t foreground = box.spawn({"-d", "alice", "s3cret"}, "", "fg.out", "fg.err");
    client_test::RunResult status;
    ASSERT_TRUE(waitUntil([&] {
        status = box.run({"status", "--json"});
        return status.out.find("{\"pid\":" + std::to_string(foreground) + ",") != std::string::npos;
    })) << status.out << status.err;
    ASSERT_TRUE(box.startDaemon({"--start", "bob", "b0b"})) << box.startOutput();
    const pid_t supervisor = box.supervisorPid();
    ASSERT_GT(supervisor, 0);

    const client_test::RunResult drain = box.run({"drain", "10"});
    EXPECT_EQ(drain.status, 0) << drain.out << drain.err;
    EXPECT_EQ(client_test::ClientSandbox::waitExit(foreground, std::chrono::seconds(20)), 0)
        << client_test::readFile(box.dir + "/fg.err");
    EXPECT_TRUE(client_test::ClientSandbox::alive(supervisor)) << "the daemon was stopped";
    EXPECT_GT(box.workerPid(), 0);
}

}  // namespace
