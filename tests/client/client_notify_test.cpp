// The real client in the foreground (`client -d`, as the service unit runs it) tells
// a service manager how it is doing: the test plays the manager with a datagram
// socket named in NOTIFY_SOCKET.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "client_sandbox.h"
#include "client_stack_test.h"
#include "echo_stream.h"
#include "log_text.h"
#include "text_file.h"
#include "tunnel_traffic.h"
#include "wait_until.h"

namespace {

using namespace client_test;

// The service manager's socket, and the environment that names it to the clients
// started meanwhile.
class FakeServiceManager {
public:
    FakeServiceManager(const std::string& path,
                       const std::vector<std::pair<std::string, std::string>>& more = {}) {
        fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << path;
        ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
        for (const auto& kv : more) ::setenv(kv.first.c_str(), kv.second.c_str(), 1);
    }
    ~FakeServiceManager() {
        for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}) ::unsetenv(name);
        ::close(fd);
    }
    // Every message so far, in order.
    const std::vector<std::string>& messages() {
        char buf[4096];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT)) > 0;) {
            received.emplace_back(buf, static_cast<size_t>(n));
        }
        return received;
    }
    // The index of the first message from `from` on that contains needle, within 10 s; -1.
    int waitMessage(const std::string& needle, size_t from = 0) {
        int found = -1;
        waitUntil([&] {
            const auto& all = messages();
            for (size_t i = from; i < all.size(); ++i) {
                if (all[i].find(needle) != std::string::npos) {
                    found = static_cast<int>(i);
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    size_t count(const std::string& message) {
        size_t n = 0;
        for (const std::string& m : messages()) n += m == message;
        return n;
    }
    std::string all() {
        std::string text;
        for (const std::string& m : messages()) text += "[" + m + "] ";
        return text;
    }

private:
    int fd = -1;
    std::vector<std::string> received;
};

class ServiceNotify : public ClientStackTest {};

// READY=1 with the login, STATUS= after a port opens and while a tunnel is open,
// STOPPING=1 at systemd's SIGTERM; no WATCHDOG=1 where no watchdog is set.
TEST_F(ServiceNotify, ReadyStatusAndStoppingFollowTheClient) {
    build({});
    FakeServiceManager manager(box.dir + "/notify");
    startClient();

    const int ready = manager.waitMessage("READY=1");
    ASSERT_GE(ready, 0) << manager.all();
    EXPECT_EQ(manager.messages()[static_cast<size_t>(ready)].rfind("READY=1\nSTATUS=logged in, ", 0), 0u)
        << manager.all();
    for (int i = 0; i < ready; ++i) {
        EXPECT_EQ(manager.messages()[static_cast<size_t>(i)].rfind("STATUS=connecting, ", 0), 0u)
            << manager.all();
    }
    const std::string idle = "logged in, 1 port open, 0 tunnels open";
    const int portOpen = manager.waitMessage(idle);
    ASSERT_GE(portOpen, ready) << manager.all();

    farEndsFor(1);
    {
        EchoStream stream(mappedPort, 7, 64u << 10);
        ASSERT_TRUE(stream.waitChecked(64u << 10)) << stream.why();
        EXPECT_GT(manager.waitMessage("STATUS=logged in, 1 port open, 1 tunnel open"), portOpen)
            << manager.all();
    }
    // The tunnel's end comes within the rate limit of its start: it is sent all the same.
    EXPECT_GT(manager.waitMessage("STATUS=" + idle, static_cast<size_t>(portOpen) + 1), portOpen)
        << manager.all();

    ::kill(client, SIGTERM);
    EXPECT_EQ(ClientSandbox::waitExit(client, 20s), 0) << clientErr();
    EXPECT_EQ(clientErr().find("Sanitizer"), std::string::npos) << clientErr();
    client = -1;
    ASSERT_FALSE(manager.messages().empty());
    EXPECT_EQ(manager.messages().back(), "STOPPING=1") << manager.all();
    EXPECT_EQ(manager.count("READY=1\nSTATUS=logged in, 0 ports open, 0 tunnels open") +
                  manager.count("READY=1\nSTATUS=" + idle),
              1u)
        << manager.all();
    EXPECT_EQ(manager.count("WATCHDOG=1"), 0u) << manager.all();
}

// SIGHUP (`systemctl reload`) once ready: RELOADING=1 with the monotonic clock in
// microseconds, then READY=1, also when the file is refused; none of either before the
// first READY=1, since the start is not over then.
TEST_F(ServiceNotify, ReloadIsAnnouncedAndEnded) {
    build({});
    FakeServiceManager manager(box.dir + "/notify");
    startClient();
    ASSERT_GE(manager.waitMessage("READY=1"), 0) << manager.all();
    const std::string conf = readFile(box.dir + "/client.conf");
    for (const std::string& file : {conf, conf + "gate_tls=maybe\n"}) {
        writeFile(box.dir + "/client.conf", file);
        const size_t from = manager.messages().size();
        timespec before{};
        ::clock_gettime(CLOCK_MONOTONIC, &before);
        ::kill(client, SIGHUP);
        const int reloading = manager.waitMessage("RELOADING=1", from);
        ASSERT_GE(reloading, 0) << manager.all();
        const std::string& m = manager.messages()[static_cast<size_t>(reloading)];
        ASSERT_EQ(m.rfind("RELOADING=1\nMONOTONIC_USEC=", 0), 0u) << m;
        const unsigned long long usec = std::stoull(m.substr(m.find('=', 12) + 1));
        EXPECT_GE(usec, static_cast<unsigned long long>(before.tv_sec) * 1000000ull) << m;
        EXPECT_EQ(manager.waitMessage("READY=1", static_cast<size_t>(reloading) + 1),
                  reloading + 1)
            << manager.all();
    }
    stopClientCleanly();
}

// A refused file, reloaded as the unit's ExecReload= does it (`client --reload` with
// MAINPID and the unit's RUNTIME_DIRECTORY): the verb ends with 1 and the reason, and
// STATUS= says "reload refused: ..." until a reload is applied.
TEST_F(ServiceNotify, RefusedReloadShowsInStatusUntilOneIsApplied) {
    build({});
    FakeServiceManager manager(box.dir + "/notify");
    const std::string runtime = box.dir + "/runtime";
    ASSERT_EQ(::mkdir(runtime.c_str(), 0750), 0);
    ::setenv("RUNTIME_DIRECTORY", runtime.c_str(), 1);
    startClient();
    ::setenv("MAINPID", std::to_string(client).c_str(), 1);
    const std::string idle = "STATUS=logged in, 1 port open, 0 tunnels open";
    ASSERT_GE(manager.waitMessage(idle), 0) << manager.all();
    const std::string conf = readFile(box.dir + "/client.conf");

    writeFile(box.dir + "/client.conf", conf + "gate_tls=maybe\n");
    const size_t beforeRefusal = manager.messages().size();
    const RunResult refused = box.run({"--reload"});
    EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
    EXPECT_NE(refused.err.find("reload refused: " + box.dir + "/client.conf:"), std::string::npos)
        << refused.err;
    const std::string refusedStatus = idle + "; reload refused: " + box.dir + "/client.conf:";
    EXPECT_GE(manager.waitMessage(refusedStatus, beforeRefusal), 0) << manager.all();

    // It stays while other things change.
    farEndsFor(1);
    {
        EchoStream stream(mappedPort, 5, 64u << 10);
        ASSERT_TRUE(stream.waitChecked(16u << 10)) << stream.why();
        EXPECT_GE(manager.waitMessage("STATUS=logged in, 1 port open, 1 tunnel open; reload refused: ",
                                      beforeRefusal),
                  0)
            << manager.all();
    }

    writeFile(box.dir + "/client.conf", conf);
    const size_t beforeMend = manager.messages().size();
    const RunResult applied = box.run({"--reload"});
    EXPECT_EQ(applied.status, 0) << applied.out << applied.err;
    EXPECT_NE(applied.out.find("client reload applied.\n"), std::string::npos) << applied.out;
    int plain = -1;
    EXPECT_TRUE(waitUntil([&] {
        const auto& all = manager.messages();
        for (size_t i = beforeMend; i < all.size(); ++i) {
            if (all[i] == idle) plain = static_cast<int>(i);
        }
        return plain >= 0;
    })) << manager.all();
    ::unsetenv("MAINPID");
    ::unsetenv("RUNTIME_DIRECTORY");
    stopClientCleanly();
}

// A refused first login is no start: no READY=1, and the end is said. The status (2)
// keeps a service manager from retrying credentials the gate refuses; standard error,
// which the journal keeps, has the gate's reason and the log's Error line.
TEST_F(ServiceNotify, RefusedFirstLoginIsNeverReadyAndSaysWhy) {
    build({});
    FakeServiceManager manager(box.dir + "/notify");
    client = box.spawn({"-d", "demo", "wrong-password"}, "", "fg.out", "fg.err");
    EXPECT_EQ(ClientSandbox::waitExit(client, 20s), 2) << clientErr();
    client = -1;
    ASSERT_TRUE(waitClient("login failed")) << clientOut();
    ASSERT_FALSE(manager.messages().empty());
    EXPECT_EQ(manager.messages().back(), "STOPPING=1") << manager.all();
    for (const std::string& m : manager.messages()) {
        EXPECT_EQ(m.find("READY=1"), std::string::npos) << manager.all();
    }
    const std::string err = clientErr();
    EXPECT_NE(err.find("login refused by the gate (result "), std::string::npos) << err;
    const auto errorLines = linesWith(err, "]:login failed| user=demo| des=");
    ASSERT_EQ(errorLines.size(), 1u) << err;
    EXPECT_EQ(errorLines[0].rfind("<3>[Error][][client/client_mgr.cpp:", 0), 0u) << err;
    // The log file is as ever: no priority prefix there.
    const std::string log = box.workerLog();
    EXPECT_NE(log.find("]:login failed| user=demo|"), std::string::npos);
    EXPECT_EQ(log.find("<3>"), std::string::npos);
}

// A forced logout closes the mapped ports: a local program is refused at once instead
// of being accepted and reset. STATUS= and standard error say why; the stats line
// asked for with SIGUSR1 reaches standard error too; the process stays up.
TEST_F(ServiceNotify, ForcedLogoutClosesThePortsAndSaysWhy) {
    build({});
    FakeServiceManager manager(box.dir + "/notify");
    startClient();
    ASSERT_GE(manager.waitMessage("logged in, 1 port open"), 0) << manager.all();

    gate->command("logout demo maintenance");
    const int out = manager.waitMessage(
        "STATUS=logged out, 0 ports open, 0 tunnels open; forced out by the gate: maintenance");
    ASSERT_GE(out, 0) << manager.all();
    const int fd = connectTo(mappedPort);
    EXPECT_LT(fd, 0) << "the mapped port still accepts";
    if (fd >= 0) ::close(fd);
    EXPECT_TRUE(waitUntil([&] {
        return clientErr().find("forced out by the gate (maintenance): no further reconnects, "
                                "1 mapped port closed\n") != std::string::npos;
    })) << clientErr();

    ::kill(client, SIGUSR1);
    EXPECT_TRUE(waitUntil([&] {
        return clientErr().find("<6>[Info ][]:stats| gate=") != std::string::npos;
    })) << clientErr();
    EXPECT_TRUE(ClientSandbox::alive(client));
    stopClientCleanly();
    EXPECT_EQ(box.workerLog().find("<6>"), std::string::npos);
}

// WATCHDOG_USEC=600000: a WATCHDOG=1 every 300 ms or so from the start; none where
// WATCHDOG_PID names another process.
TEST_F(ServiceNotify, WatchdogAtHalfTheIntervalOnlyForItsOwnProcess) {
    build({});
    struct Case {
        const char* name;
        bool ours;
    };
    for (const Case& c : {Case{"ours", true}, Case{"another process's", false}}) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<std::string, std::string>> env{{"WATCHDOG_USEC", "600000"}};
        if (!c.ours) env.emplace_back("WATCHDOG_PID", std::to_string(::getpid()));
        FakeServiceManager manager(box.dir + "/notify-" + (c.ours ? "ours" : "other"), env);
        std::remove((box.dir + "/fg.out").c_str());
        startClient();
        const size_t before = manager.count("WATCHDOG=1");
        const auto began = std::chrono::steady_clock::now();
        quietWindow(3s);  // the beats counted in it are the assertion
        const size_t beats = manager.count("WATCHDOG=1") - before;
        const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        if (c.ours) {
            // About 10 in 3 s; a loaded machine may take a few less, never many more.
            EXPECT_GE(beats, 5u) << manager.all();
            EXPECT_LE(static_cast<double>(beats), seconds / 0.3 + 4) << manager.all();
        } else {
            EXPECT_EQ(beats, 0u) << manager.all();
        }
        stopClientCleanly();
    }
}

}  // namespace
