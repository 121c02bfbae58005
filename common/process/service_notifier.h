#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>

// Tells a service manager (systemd with Type=notify) how the client is doing, by the
// documented datagram protocol: each message is one AF_UNIX datagram of "KEY=value"
// lines sent to $NOTIFY_SOCKET (a leading '@' names an abstract socket).
//
//   READY=1          once, at the first successful login (together with a STATUS=)
//   STATUS=<text>    the login state, open ports and open tunnels whenever they
//                    change, at most once per status interval, the last one always
//   WATCHDOG=1       every half of WATCHDOG_USEC, when the watchdog is set for us
//   RELOADING=1      when a reload of the configuration begins (with MONOTONIC_USEC=,
//                    which systemd 253 and later want), and READY=1 when it is done;
//                    only once READY=1 has been sent: before that the start is not over.
//                    A refused file shows in every STATUS= until a reload is applied
//   STOPPING=1       when the client ends
//
// Without a NOTIFY_SOCKET nothing is sent. Sending never blocks: the socket is
// non-blocking, and a datagram the manager does not take is dropped (a STATUS= is
// tried again at the next step).
//
// Threading: statusChanged() may be called from any thread (an I/O thread through
// client_stats' status listener): it only sets `changed` and wakes the main thread
// through `wakeFd`, which never blocks. Every other member runs on the main thread.
class service_notifier {
public:
    typedef std::chrono::steady_clock clock;

    struct settings {
        std::string socket;                     // NOTIFY_SOCKET; empty: no manager
        std::chrono::microseconds watchdog{0};  // WATCHDOG_USEC for us; 0: none
        std::chrono::milliseconds statusInterval{1000};
    };

    // The manager's settings from the environment. WATCHDOG_USEC counts only where
    // WATCHDOG_PID is absent or names this process.
    static settings fromEnvironment();

    explicit service_notifier(const settings& s);
    ~service_notifier();

    service_notifier(const service_notifier&) = delete;
    service_notifier& operator=(const service_notifier&) = delete;

    // Whether a service manager listens.
    bool enabled() const { return fd >= 0; }

    // Any thread: an input of the status text changed.
    void statusChanged();
    // Waits at most `longest`, less when a message falls due; returns at once on a
    // status change or a signal.
    void waitStep(std::chrono::milliseconds longest);
    // Sends what is due at `now`: READY=1 at the first login, a changed STATUS= past
    // the rate limit, WATCHDOG=1. statusText is only asked for when it may be sent.
    void update(clock::time_point now, bool loggedIn,
                const std::function<std::string()>& statusText);
    // The same with the login state asked for when it is needed: the first login may
    // come (on the gate link's thread) while the text is read, and then that text is
    // READY=1's, never a STATUS= of its own before it.
    void update(clock::time_point now, const std::function<bool()>& loggedIn,
                const std::function<std::string()>& statusText);
    // RELOADING=1 and MONOTONIC_USEC=<CLOCK_MONOTONIC in microseconds>.
    void reloading();
    // READY=1 after reloading(). refusal: the problems of a refused file, empty when
    // it was applied; until the next applied reload every STATUS= ends in
    // "; reload refused: " and the first problem.
    void reloaded(const std::vector<std::string>& refusal);
    // STOPPING=1.
    void stopping();

private:
    bool send(const std::string& message);
    std::string withReload(const std::string& text) const;
    clock::time_point nextDue(clock::time_point now) const;

    const settings config;
    int fd = -1;
    int wakeFd = -1;
    sockaddr_un address{};
    socklen_t addressLength = 0;

    std::atomic<bool> changed{true};  // the first update sends the first STATUS=
    bool ready = false;
    bool sendFailureLogged = false;
    std::string lastStatus;
    std::string reloadRefusal;
    clock::time_point lastStatusAt{};
    clock::time_point nextWatchdog{};
};
