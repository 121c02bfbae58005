#pragma once

// Pieces of the end-to-end suites: the development peers as processes, a target that
// echoes, and bounded loopback clients that push bytes through a mapped port.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "client_sandbox.h"
#include "echo_server.h"
#include "fault_proxy.h"
#include "far_end_tunnel.h"
#include "port_for_the_client.h"
#include "sync_list.h"
#include "util.h"

namespace client_test {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

inline size_t countOf(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// A devgate or devrelay process: commands go in through a pipe, everything it prints
// collects in a file.
class PeerProcess {
public:
    PeerProcess(const std::string& dir, const std::string& name, std::vector<std::string> args)
        : outPath(dir + "/" + name + ".out"), name(name) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        args.insert(args.begin(), std::string(CLIENT_BIN_DIR "/") + name);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        // Emptied before the fork: a restarted peer's output must never be read
        // together with what its predecessor left in the file.
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0) throw std::runtime_error("cannot open " + outPath);
        pid = ::fork();
        if (pid == 0) {
            ::dup2(fds[0], 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::close(fds[1]);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out);
        ::close(fds[0]);
        commands = fds[1];
    }
    ~PeerProcess() {
        ::close(commands);
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        ClientSandbox::waitExit(pid, 5s);
    }
    std::string output() const { return readFile(outPath); }
    // Sends sig and, for a signal that ends it, waits until it has ended.
    void signal(int sig) {
        if (pid <= 0) return;
        ::kill(pid, sig);
        if (sig != SIGKILL) return;
        ClientSandbox::waitExit(pid, 5s);
        pid = -1;  // reaped: its number may be reused
    }
    bool waitOutput(const std::string& needle, size_t times = 1,
                    std::chrono::milliseconds timeout = 10s) const {
        return waitUntil([&] { return countOf(output(), needle) >= times; }, timeout);
    }
    // The port the peer reports once it has bound ("NAME listening on IP:PORT", its
    // first line), so that it can be started on port 0; 0 when it does not say so.
    int listenPort() const {
        const std::string banner = name + " listening on ";
        if (!waitOutput(banner)) return 0;
        const std::string out = output();
        const size_t from = out.find(banner) + banner.size();
        const std::string endpoint = out.substr(from, out.find_first_of(" \n", from) - from);
        return std::atoi(endpoint.substr(endpoint.rfind(':') + 1).c_str());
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
    std::string name;
    pid_t pid = -1;
    int commands = -1;
};

inline char patternByte(size_t i, unsigned seed) {
    return static_cast<char>((i * 131 + i / 7919 + seed) & 0xff);
}

// A loopback connection to port, non-blocking so that every wait below has a deadline.
inline int connectTo(int port) {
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

inline int msLeft(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Sends n bytes through the mapped port while reading the echo back; true when all
// of it came back unchanged within the deadline. resetAtEnd closes with a reset.
inline bool roundTrip(int port, size_t n, unsigned seed, bool resetAtEnd = false) {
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
            const ssize_t w =
                ::send(fd, out.data() + sent, std::min<size_t>(n - sent, 65536), MSG_NOSIGNAL);
            if (w > 0)
                sent += static_cast<size_t>(w);
            else if (errno != EAGAIN)
                failed = true;
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t r = ::recv(fd, &in[got], n - got, 0);
            if (r > 0)
                got += static_cast<size_t>(r);
            else if (r == 0 || errno != EAGAIN)
                failed = true;
        }
    }
    if (resetAtEnd) {
        const linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    }
    ::close(fd);
    return got == n && in == out;
}

// Connects to the mapped port; true when the client closes the connection unused
// within 10 seconds.
inline bool closedByClient(int port) {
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

// The samples of one scrape of the metrics endpoint (name with labels -> value).
inline std::map<std::string, std::string> scrape(int port) {
    std::map<std::string, std::string> samples;
    const int fd = connectTo(port);
    if (fd < 0) return samples;
    const std::string request = "GET /metrics HTTP/1.1\r\nHost: localhost\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        ::close(fd);
        return samples;
    }
    std::string answer;
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) break;
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) break;
        answer.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    const size_t body = answer.find("\r\n\r\n");
    if (answer.rfind("HTTP/1.1 200 OK", 0) != 0 || body == std::string::npos) return samples;
    std::istringstream lines(answer.substr(body + 4));
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        samples[line.substr(0, line.rfind(' '))] = line.substr(line.rfind(' ') + 1);
    }
    return samples;
}

// Far ends of tunnels played by the test instead of the gate (devgate's "startconn
// external PREFIX"): each connects to the relay as role "a" with one of the flags the
// gate hands out and on to the target. Any far end pairs with any client, since all
// lead to the same target. They live on a thread of the test, so they outlive a gate
// that is killed.
class FarEnds {
public:
    FarEnds() : work(asio::make_work_guard(io)), thread([this] { io.run(); }) {}
    ~FarEnds() {
        asio::post(io, [this] {
            for (auto& t : tunnels) t->stop("test ends");
        });
        work.reset();
        thread.join();
    }
    void start(const std::string& flag, int relayPort, int targetPort) {
        const tcp::endpoint relay(asio::ip::make_address("127.0.0.1"),
                                  static_cast<unsigned short>(relayPort));
        const tcp::endpoint target(asio::ip::make_address("127.0.0.1"),
                                   static_cast<unsigned short>(targetPort));
        asio::post(io, [this, flag, relay, target] {
            auto t = std::make_shared<far_end_tunnel>(
                io, flag, flag, relay, target, std::chrono::seconds(60),
                [this](const std::string& line) { events.push(line); });
            tunnels.push_back(t);
            t->start();
        });
    }
    size_t count(const std::string& start) const {
        size_t n = 0;
        for (const auto& line : events.snapshot()) n += line.compare(0, start.size(), start) == 0;
        return n;
    }
    SyncList<std::string> events;

private:
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::list<std::shared_ptr<far_end_tunnel>> tunnels;  // I/O thread only
    std::thread thread;
};

// One local connection through a mapped port to an echoing target that keeps sending
// a pattern and checks every byte that comes back, on a thread of its own, until
// stopped. At most `window` bytes are in flight, at most `rate` bytes a second.
class EchoStream {
public:
    EchoStream(int port, unsigned seed, size_t rate = 2u << 20, size_t window = 256u << 10)
        : fd(connectTo(port)), seed(seed), rate(rate), window(window) {
        if (fd < 0) failure = "connect failed";
        thread = std::thread([this] { run(); });
    }
    ~EchoStream() { stop(); }
    void stop() {
        done = true;
        if (thread.joinable()) thread.join();
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    uint64_t checked() const { return got.load(); }
    bool waitChecked(uint64_t n, std::chrono::milliseconds timeout = 20s) const {
        return waitUntil([&] { return got.load() >= n || failed(); }, timeout) && !failed();
    }
    bool failed() const { return broken.load(); }
    std::string why() const {
        std::lock_guard<std::mutex> lock(whyMutex);
        return failure;
    }

private:
    void fail(const std::string& what) {
        std::lock_guard<std::mutex> lock(whyMutex);
        failure = what + " after " + std::to_string(got.load()) + " bytes";
        broken = true;
    }
    void run() {
        if (fd < 0) {
            broken = true;
            return;
        }
        const auto began = std::chrono::steady_clock::now();
        uint64_t sent = 0;
        char out[16384];
        char in[16384];
        while (!done) {
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
            const bool mayWrite = sent - got.load() < window && sent < seconds * rate + 16384;
            pollfd p{fd, static_cast<short>(POLLIN | (mayWrite ? POLLOUT : 0)), 0};
            if (::poll(&p, 1, 20) < 0 && errno != EINTR) return fail("poll failed");
            if ((p.revents & POLLOUT) && mayWrite) {
                for (size_t i = 0; i < sizeof(out); ++i) out[i] = patternByte(sent + i, seed);
                const ssize_t w = ::send(fd, out, sizeof(out), MSG_NOSIGNAL);
                if (w > 0)
                    sent += static_cast<uint64_t>(w);
                else if (errno != EAGAIN)
                    return fail(std::string("send: ") + std::strerror(errno));
            }
            if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t r = ::recv(fd, in, sizeof(in), 0);
                if (r == 0) return fail("closed by the client");
                if (r < 0 && errno != EAGAIN)
                    return fail(std::string("recv: ") + std::strerror(errno));
                for (ssize_t i = 0; i < r; ++i) {
                    if (in[i] != patternByte(got.load() + static_cast<uint64_t>(i), seed)) {
                        return fail("byte " +
                                    std::to_string(got.load() + static_cast<uint64_t>(i)) +
                                    " changed");
                    }
                }
                if (r > 0) got += static_cast<uint64_t>(r);
            }
        }
    }

    int fd;
    const unsigned seed;
    const size_t rate;
    const size_t window;
    std::atomic<bool> done{false};
    std::atomic<bool> broken{false};
    std::atomic<uint64_t> got{0};
    mutable std::mutex whyMutex;
    std::string failure;  // guarded by whyMutex
    std::thread thread;
};

// What the kernel says about a running process.
struct ProcessProbe {
    static size_t entries(const std::string& dir) {
        size_t n = 0;
        std::error_code ec;
        for (auto it = std::filesystem::directory_iterator(dir, ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
            ++n;
        }
        return n;
    }
    static size_t descriptors(pid_t pid) { return entries("/proc/" + std::to_string(pid) + "/fd"); }
    static size_t threads(pid_t pid) { return entries("/proc/" + std::to_string(pid) + "/task"); }
    // Resident memory in KiB, or 0 when the process is gone.
    static size_t rssKiB(pid_t pid) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.compare(0, 6, "VmRSS:") == 0) return std::stoul(line.substr(6));
        }
        return 0;
    }
    // The process's TCP sockets in CLOSE_WAIT: the peer has closed, the process not.
    static size_t closeWaitSockets(pid_t pid) { return tcpSockets(pid, "08"); }
    // The process's TCP sockets in state (the kernel's code, "08": CLOSE_WAIT), or,
    // with state empty, those that are not listening.
    static size_t tcpSockets(pid_t pid, const std::string& state) {
        std::set<std::string> inodes;
        const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
        std::error_code ec;
        for (auto it = std::filesystem::directory_iterator(dir, ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
            const std::string target = std::filesystem::read_symlink(it->path(), ec).string();
            if (target.compare(0, 8, "socket:[") == 0)
                inodes.insert(target.substr(8, target.size() - 9));
        }
        size_t n = 0;
        for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
            std::ifstream in(table);
            std::string line;
            std::getline(in, line);  // heading
            while (std::getline(in, line)) {
                std::istringstream fields(line);
                std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
                fields >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >>
                    timeout >> inode;
                const bool counted = state.empty() ? st != "0A" : st == state;
                n += counted && inodes.count(inode);
            }
        }
        return n;
    }
};

// One scenario's figures, printed as one line ("[ FIGURES  ] name: k=v ...") and, when
// CLIENT_FIGURES_FILE names a file, appended to it for the reliability report.
inline void reportFigures(const std::string& scenario,
                          const std::vector<std::pair<std::string, std::string>>& figures) {
    std::string line = scenario + ":";
    for (const auto& f : figures) line += " " + f.first + "=" + f.second;
    std::printf("[ FIGURES  ] %s\n", line.c_str());
    std::fflush(stdout);
    if (const char* path = std::getenv("CLIENT_FIGURES_FILE")) {
        std::ofstream(path, std::ios::app) << line << "\n";
    }
}

// True in builds with AddressSanitizer or ThreadSanitizer, whose slower runs get
// smaller counts and wider time limits.
constexpr bool kSanitized =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#else
    false;
#endif

using std::chrono::milliseconds;
using std::chrono::steady_clock;

inline long msSince(steady_clock::time_point t) {
    return static_cast<long>(
        std::chrono::duration_cast<milliseconds>(steady_clock::now() - t).count());
}

inline std::vector<std::string> linesWith(const std::string& text, const std::string& needle) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(needle) != std::string::npos) lines.push_back(line);
    }
    return lines;
}

// The key of a log line: the fourth bracketed field ([severity][time][thread][key]).
inline std::string logKey(const std::string& line) {
    size_t at = 0;
    for (int field = 0; field < 3 && at != std::string::npos; ++field) at = line.find(']', at + 1);
    if (at == std::string::npos || at + 1 >= line.size() || line[at + 1] != '[') return "";
    const size_t end = line.find(']', at + 2);
    return end == std::string::npos ? "" : line.substr(at + 2, end - at - 2);
}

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
        mappedPort = portForTheClient();
        mappedPort2 = portForTheClient();
        // Tests restart the gate on the same port while the client keeps its settings.
        gatePort = portForTheClient();
        if (!l.gateViaProxy) box.port = gatePort;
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
        if (l.gateViaProxy) {
            gateProxy = startProxy(0, gatePort);
            box.port = gateProxy->endpoint().port();
        }
        box.writeConfig();
        if (l.metrics) {
            metricsPort = portForTheClient();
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
