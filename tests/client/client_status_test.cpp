// `client status` and `client drain` against the real client in the foreground, with
// devgate, devrelay and live tunnels; and the control socket's defences against
// peers that are not its own or do not speak its frames.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "client_sandbox.h"
#include "client_stack_test.h"
#include "control_frame.h"
#include "log_text.h"
#include "test_pki.h"
#include "text_file.h"
#include "tunnel_traffic.h"
#include "wait_until.h"

namespace {

using namespace client_test;
using namespace std::chrono_literals;
typedef std::chrono::steady_clock steady;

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
    stopClientCleanly();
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
        if (!sendAll(fd, control_frame::encode("status json"))) ::_exit(12);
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

}  // namespace
