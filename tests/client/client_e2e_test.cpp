// The real client binary against the reference gate and relay (devgate, devrelay)
// on loopback, with a target server of the test's own at the far end.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "client_sandbox.h"
#include "util.h"

using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

using client_test::ClientSandbox;
using client_test::readFile;
using client_test::unusedPort;
using client_test::waitFor;
using client_test::writeFile;

size_t countOf(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// A devgate or devrelay process: commands go in through a pipe, everything it prints
// collects in a file.
class PeerProcess {
public:
    PeerProcess(const std::string& dir, const std::string& name, std::vector<std::string> args)
        : outPath(dir + "/" + name + ".out") {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        args.insert(args.begin(), std::string(CLIENT_BIN_DIR "/") + name);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        pid = ::fork();
        if (pid == 0) {
            ::dup2(fds[0], 0);
            const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::close(fds[1]);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(fds[0]);
        commands = fds[1];
    }
    ~PeerProcess() {
        ::close(commands);
        ::kill(pid, SIGTERM);
        ClientSandbox::waitExit(pid, 5s);
    }
    std::string output() const { return readFile(outPath); }
    bool waitOutput(const std::string& needle, size_t times = 1,
                    std::chrono::milliseconds timeout = 10s) const {
        return waitFor([&] { return countOf(output(), needle) >= times; }, timeout);
    }
    // Sends one command and waits until the gate has acknowledged it ("ok VERB"), so
    // that what the test does next meets the gate in its new state.
    void command(const std::string& line) {
        const std::string ack = "ok " + line.substr(0, line.find(' '));
        const size_t before = countOf(output(), ack);
        const std::string text = line + "\n";
        ASSERT_EQ(::write(commands, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ASSERT_TRUE(waitOutput(ack, before + 1)) << "no acknowledgement of: " << line;
    }

private:
    std::string outPath;
    pid_t pid = -1;
    int commands = -1;
};

// The far end's target: echoes every byte back, on its own thread.
class EchoServer {
public:
    EchoServer() : acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}) {
        doAccept();
        thread = std::thread([this] { io.run(); });
    }
    ~EchoServer() {
        io.stop();
        thread.join();
    }
    int port() const { return acceptor.local_endpoint().port(); }

private:
    struct Session : std::enable_shared_from_this<Session> {
        explicit Session(tcp::socket s) : sock(std::move(s)) {}
        void read() {
            auto self = shared_from_this();
            sock.async_read_some(asio::buffer(buf), [self](boost::system::error_code ec, size_t n) {
                if (ec) return;
                asio::async_write(self->sock, asio::buffer(self->buf, n),
                                  [self](boost::system::error_code wec, size_t) {
                                      if (!wec) self->read();
                                  });
            });
        }
        tcp::socket sock;
        char buf[16384];
    };
    void doAccept() {
        acceptor.async_accept([this](boost::system::error_code ec, tcp::socket s) {
            if (ec) return;
            std::make_shared<Session>(std::move(s))->read();
            doAccept();
        });
    }
    asio::io_context io;
    tcp::acceptor acceptor;
    std::thread thread;
};

char patternByte(size_t i, unsigned seed) { return static_cast<char>((i * 131 + i / 7919 + seed) & 0xff); }

// A loopback connection to port, non-blocking so that every wait below has a deadline.
int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

int msLeft(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Sends n bytes through the mapped port while reading the echo back; true when all
// of it came back unchanged within the deadline.
bool roundTrip(int port, size_t n, unsigned seed) {
    const int fd = connectTo(port);
    if (fd < 0) return false;
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i) out[i] = patternByte(i, seed);
    std::string in(n, '\0');
    size_t sent = 0, got = 0;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    bool failed = false;
    while (got < n && !failed) {
        pollfd p{fd, static_cast<short>(POLLIN | (sent < n ? POLLOUT : 0)), 0};
        const int left = msLeft(deadline);
        if (left == 0 || ::poll(&p, 1, left) <= 0) break;
        if ((p.revents & POLLOUT) && sent < n) {
            const ssize_t w = ::send(fd, out.data() + sent, std::min<size_t>(n - sent, 65536), MSG_NOSIGNAL);
            if (w > 0) sent += static_cast<size_t>(w);
            else if (errno != EAGAIN) failed = true;
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t r = ::recv(fd, &in[got], n - got, 0);
            if (r > 0) got += static_cast<size_t>(r);
            else if (r == 0 || errno != EAGAIN) failed = true;
        }
    }
    ::close(fd);
    return got == n && in == out;
}

// Connects to the mapped port; true when the client closes the connection unused
// within 10 seconds.
bool closedByClient(int port) {
    const int fd = connectTo(port);
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    bool closed = false;
    if (::poll(&p, 1, 10000) > 0) {
        char c;
        const ssize_t r = ::recv(fd, &c, 1, 0);
        closed = r == 0 || (r < 0 && errno == ECONNRESET);
    }
    ::close(fd);
    return closed;
}

const char* const kPassword = "demo-password";

// A sandboxed client with its own devrelay and devgate (user demo, one mapping).
class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        mappedPort = unusedPort();
        relayPort = unusedPort();
        box.writeConfig();
        writeFile(box.dir + "/gate.ini",
                  "[gate]\nlisten_ip=127.0.0.1\nlisten_port=" + std::to_string(box.port) +
                      "\nrelay_ip=127.0.0.1\nrelay_port=" + std::to_string(relayPort) +
                      "\n[user.demo]\npassword_md5=" + util::getmd5(kPassword) +
                      "\nmap1=" + std::to_string(mappedPort) + " 127.0.0.1 " +
                      std::to_string(echo.port()) + "\n");
        relay = std::make_unique<PeerProcess>(
            box.dir, "devrelay",
            std::vector<std::string>{"--listen", "127.0.0.1:" + std::to_string(relayPort)});
        ASSERT_TRUE(relay->waitOutput("devrelay listening on"));
        startGate();
    }
    void startGate() {
        gate = std::make_unique<PeerProcess>(box.dir, "devgate",
                                             std::vector<std::string>{"-c", box.dir + "/gate.ini"});
        ASSERT_TRUE(gate->waitOutput("devgate listening on"));
    }
    // The client in the foreground, as `client -d demo PASSWORD`.
    pid_t startForeground(const std::string& password = kPassword) {
        return box.spawn({"-d", "demo", password}, "", "fg.out", "fg.err");
    }
    std::string clientOut() const { return readFile(box.dir + "/fg.out"); }
    bool waitClient(const std::string& needle, size_t times = 1,
                    std::chrono::milliseconds timeout = 10s) const {
        return waitFor([&] { return countOf(clientOut(), needle) >= times; }, timeout);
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
    const int never = unusedPort();
    gate->command("unlisten demo " + std::to_string(never));
    EXPECT_TRUE(waitClient("localport(" + std::to_string(never) + ") stopped.\n"));

    // Pushed message.
    gate->command("push demo hello there");
    EXPECT_TRUE(waitClient("demo: hello there \n"));

    // Refused and empty flags close the local connection.
    const int port2 = unusedPort();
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
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(countOf(gate->output(), "login ok user=demo"), 2u);

    // A forced logout: the text, and no reconnect; then a new connection is closed at
    // once because there is no gate link to ask.
    gate->command("logout demo maintenance");
    ASSERT_TRUE(waitClient("force to logout by server| des=maintenance|\n"));
    EXPECT_TRUE(closedByClient(port2));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(countOf(gate->output(), "link accepted"), 2u);

    EXPECT_EQ(stopWithSigint(client), 0);
    EXPECT_NE(clientOut().find("exit.\n"), std::string::npos);
    const std::string log = box.workerLog();
    EXPECT_EQ(log.find(kPassword), std::string::npos);
    EXPECT_EQ(log.find(util::getmd5(kPassword)), std::string::npos);
    EXPECT_NE(log.find("msg=gate connect disconnected.|"), std::string::npos);
    EXPECT_NE(log.find("connflag=***|"), std::string::npos);
}

TEST_F(EndToEnd, RefusedReloginStopsReconnectingButKeepsRunning) {
    const pid_t client = startForeground();
    ASSERT_TRUE(waitClient("login successful.\n"));
    gate->command("refuse demo 3");
    gate->command("drop");
    ASSERT_TRUE(waitClient("username or pwd is wrong, exit."));
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(countOf(gate->output(), "link accepted"), 2u);
    EXPECT_TRUE(ClientSandbox::alive(client));
    EXPECT_EQ(stopWithSigint(client), 0);
}

TEST_F(EndToEnd, FailedFirstLoginEndsWithStatusZero) {
    const pid_t wrong = startForeground("not-the-password");
    EXPECT_EQ(ClientSandbox::waitExit(wrong, 10s), 0);
    EXPECT_NE(clientOut().find("login failed| msg="), std::string::npos) << clientOut();
    EXPECT_EQ(clientOut().find("exit."), std::string::npos);

    gate.reset();  // nothing listens on the gate's port any more
    const auto result = box.run({"-d", "demo", kPassword});
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.out.find("login failed| msg=login failed, neterror.\n"), std::string::npos)
        << result.out;
}

TEST_F(EndToEnd, DetachedUnderSupervisorLogsInAgainAfterAWorkerDies) {
    ASSERT_TRUE(box.startDaemon({"--start", "demo", kPassword}));
    ASSERT_TRUE(gate->waitOutput("login ok user=demo"));
    const pid_t supervisor = box.supervisorPid();
    const pid_t worker = box.workerPid();
    ASSERT_GT(worker, 0);

    ::kill(worker, SIGKILL);
    ASSERT_TRUE(waitFor([&] { return box.workerPid() > 0 && box.workerPid() != worker; }, 10s));
    EXPECT_TRUE(gate->waitOutput("login ok user=demo", 2));
    EXPECT_TRUE(waitFor([&] { return countOf(box.monitorLog(), "WAIT_SIGNAL|") == 1; }));

    const auto stop = box.run({"--stop"});
    EXPECT_EQ(stop.status, 0);
    EXPECT_FALSE(ClientSandbox::alive(supervisor));
    EXPECT_FALSE(std::filesystem::exists(box.pidFile()));
    EXPECT_EQ(box.monitorLog().find(kPassword), std::string::npos);
}

}  // namespace
