/*
 * Runs service_notifier against a real Unix datagram socket and compares the exact datagrams that
 * arrive. The socket tests bind a FakeManager first, put its name into the settings, and then
 * drive update() with a chosen time, login state and text callback. Reads never wait, so a
 * datagram must already be queued when update() returns, and an empty string means nothing was
 * sent. The environment test needs no listening socket and looks at the parsed settings instead.
 */
#include "process/service_notifier.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

namespace {

using namespace std::chrono;
typedef service_notifier::clock clock;

// The service manager's end: a bound datagram socket, read without waiting.
class FakeManager {
public:
    // name: a path, or "@..." for an abstract socket.
    explicit FakeManager(const std::string& name) {
        fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The copy takes name.size() bytes and no terminator, so a name must fit in sun_path; the
        // zeroed addr ends a path.
        name.copy(addr.sun_path, name.size());
        if (name[0] == '@') addr.sun_path[0] = '\0';
        // In an abstract address every byte within the length belongs to the name, trailing zeros
        // too. Passing sizeof(addr) would bind a different, zero-padded name that a sender using
        // the exact length would not reach.
        const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0) << name;
    }
    // Closing frees an abstract name, but the socket file of a path stays until its folder is
    // removed.
    ~FakeManager() { ::close(fd); }
    // The next datagram, or "" when none is waiting.
    std::string next() {
        char buf[4096];
        // With nothing queued this fails at once instead of blocking, and the failure becomes "".
        const ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }

private:
    int fd = -1;
};

// Abstract names have no folder to keep them apart, so the process id separates test runs going on
// at once and the counter separates calls within one run.
std::string uniqueName(const std::string& stem) {
    static int n = 0;
    return stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
}

// From the first status to the end: READY=1 only with the login and at once, later
// changes at most once a second with the last one sent, nothing for an unchanged
// text; both kinds of address.
TEST(ServiceNotifier, ReadyOnLoginStatusRateLimitedLastStateSent) {
    const boost::filesystem::path dir = boost::filesystem::temp_directory_path() /
                                        boost::filesystem::unique_path("notify-%%%%%%%%");
    boost::filesystem::create_directories(dir);
    // Each pass has its own manager and notifier, so the login state and the rate limit start
    // afresh for the second address.
    for (const std::string& name : {(dir / "notify").string(), "@" + uniqueName("client-notify")}) {
        SCOPED_TRACE(name);
        FakeManager manager(name);
        service_notifier::settings s;
        s.socket = name;
        service_notifier notifier(s);
        ASSERT_TRUE(notifier.enabled());

        struct Step {
            int ms;           // time since the start
            bool change;      // statusChanged() before the step
            bool loggedIn;
            const char* text;
            const char* sent;  // the datagram, "" for none
        };
        // READY=1 at 200 ms ignores the limit but restarts the second: the changes at 500 and 900
        // are held, 1199 is 999 ms after the last send, and 1200 sends the newest text, so "1 port
        // open" never goes out. At 3000 a change is reported but the text is the same. At 3100 the
        // limit has long passed; 3500 is only 400 ms later, and the repeated login brings no
        // second READY=1.
        const Step steps[] = {
            {0, false, false, "connecting, 0 ports open, 0 tunnels open",
             "STATUS=connecting, 0 ports open, 0 tunnels open"},
            {100, false, false, "connecting, 0 ports open, 0 tunnels open", ""},
            {200, true, true, "logged in, 0 ports open, 0 tunnels open",
             "READY=1\nSTATUS=logged in, 0 ports open, 0 tunnels open"},
            {500, true, true, "logged in, 1 port open, 0 tunnels open", ""},
            {900, true, true, "logged in, 2 ports open, 1 tunnel open", ""},
            {1199, false, true, "logged in, 2 ports open, 1 tunnel open", ""},
            {1200, false, true, "logged in, 2 ports open, 1 tunnel open",
             "STATUS=logged in, 2 ports open, 1 tunnel open"},
            {3000, true, true, "logged in, 2 ports open, 1 tunnel open", ""},
            {3100, true, false, "reconnecting, 2 ports open, 0 tunnels open",
             "STATUS=reconnecting, 2 ports open, 0 tunnels open"},
            {3500, true, true, "logged in, 2 ports open, 0 tunnels open", ""},
        };
        const clock::time_point start = clock::now();
        for (const Step& step : steps) {
            SCOPED_TRACE(step.ms);
            if (step.change) notifier.statusChanged();
            // Time is passed in, so the table covers 3.5 seconds without sleeping.
            notifier.update(start + milliseconds(step.ms), step.loggedIn,
                            [&step] { return std::string(step.text); });
            EXPECT_EQ(manager.next(), step.sent);
            EXPECT_EQ(manager.next(), "");
        }
        // The text from 3500 is still held back here, and it must not come out ahead of
        // STOPPING=1.
        notifier.stopping();
        EXPECT_EQ(manager.next(), "STOPPING=1");
    }
    boost::filesystem::remove_all(dir);
}

// The first login comes on another thread between the look at the login state and
// the reading of the text: that text goes with READY=1, never as a STATUS= before it.
TEST(ServiceNotifier, ALoginWhileTheTextIsReadIsReadysText) {
    const std::string name = "@" + uniqueName("client-login-race");
    FakeManager manager(name);
    service_notifier::settings s;
    s.socket = name;
    service_notifier notifier(s);
    bool loggedIn = false;
    // The login state goes in as a callback, not a bool: it is false until the text callback has
    // run, so READY=1 can only come from a look at the state after the text was read.
    notifier.update(clock::now(), [&loggedIn] { return loggedIn; },
                    [&loggedIn] {
                        loggedIn = true;  // the gate link's thread, meanwhile
                        return std::string("logged in, 0 ports open, 0 tunnels open");
                    });
    EXPECT_EQ(manager.next(), "READY=1\nSTATUS=logged in, 0 ports open, 0 tunnels open");
    EXPECT_EQ(manager.next(), "");
}

TEST(ServiceNotifier, WatchdogEveryHalfIntervalAndChangesEndTheWait) {
    const std::string name = "@" + uniqueName("client-watchdog");
    FakeManager manager(name);
    service_notifier::settings s;
    s.socket = name;
    // Half of 400 ms is 200 ms: the first update sends one WATCHDOG=1 after the status, 199 ms is
    // still too early, and 200 ms is due.
    s.watchdog = milliseconds(400);
    service_notifier notifier(s);
    const clock::time_point start = clock::now();
    const auto text = [] { return std::string("connecting, 0 ports open, 0 tunnels open"); };
    notifier.update(start, false, text);
    EXPECT_EQ(manager.next(), "STATUS=connecting, 0 ports open, 0 tunnels open");
    EXPECT_EQ(manager.next(), "WATCHDOG=1");
    for (int ms : {100, 199}) {
        notifier.update(start + milliseconds(ms), false, text);
        EXPECT_EQ(manager.next(), "") << ms;
    }
    notifier.update(start + milliseconds(200), false, text);
    EXPECT_EQ(manager.next(), "WATCHDOG=1");

    // A change made before the wait ends it at once, a long step notwithstanding.
    service_notifier::settings quiet;
    quiet.socket = name;
    service_notifier waiting(quiet);
    // The first status is read away here, so that the wait below starts with nothing new to
    // report.
    waiting.update(clock::now(), false, text);
    EXPECT_NE(manager.next(), "");
    // The change comes before anyone waits, so it has to be remembered; a plain wake-up would be
    // lost and waitStep() would run its full 30 seconds. The 10 second bound leaves room for a
    // slow machine.
    waiting.statusChanged();
    const clock::time_point before = clock::now();
    waiting.waitStep(seconds(30));
    EXPECT_LT(clock::now() - before, seconds(10));
}

// Which environment gives a watchdog, and which addresses are used at all.
TEST(ServiceNotifier, SettingsFromTheEnvironment) {
    const std::string self = std::to_string(::getpid());
    struct Case {
        const char* usec;  // nullptr: unset
        const char* pid;
        long long expectedUs;
    };
    // The watchdog counts only if WATCHDOG_PID is unset or names this process. A number with
    // trailing text is rejected as a whole, so "12abc" gives 0 and not 12.
    const Case cases[] = {
        {"1500000", nullptr, 1500000}, {"1500000", self.c_str(), 1500000},
        {"1500000", "1", 0},           {"1500000", "x", 0},
        {"0", nullptr, 0},             {"12abc", nullptr, 0},
        {"-5", nullptr, 0},            {nullptr, nullptr, 0},
    };
    ::setenv("NOTIFY_SOCKET", "@x", 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.usec ? c.usec : "-") + " " + (c.pid ? c.pid : "-"));
        // Unsetting matters as much as setting, since a value from the previous case would
        // otherwise still be there.
        c.usec ? ::setenv("WATCHDOG_USEC", c.usec, 1) : ::unsetenv("WATCHDOG_USEC");
        c.pid ? ::setenv("WATCHDOG_PID", c.pid, 1) : ::unsetenv("WATCHDOG_PID");
        const service_notifier::settings s = service_notifier::fromEnvironment();
        EXPECT_EQ(s.socket, "@x");
        EXPECT_EQ(s.watchdog.count(), c.expectedUs);
    }
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
    ::unsetenv("WATCHDOG_PID");
    EXPECT_EQ(service_notifier::fromEnvironment().socket, "");

    // The last one is 201 bytes long, more than sun_path holds. A notifier left disabled by its
    // address must still accept update() and stopping().
    for (const std::string& unusable : {std::string(), std::string("relative/path"), std::string("@"),
                                        "/" + std::string(200, 'x')}) {
        service_notifier::settings s;
        s.socket = unusable;
        service_notifier notifier(s);
        EXPECT_FALSE(notifier.enabled()) << unusable;
        notifier.update(clock::now(), true, [] { return std::string("x"); });
        notifier.stopping();
    }
}

}  // namespace
