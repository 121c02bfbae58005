#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "base/singleton.h"

// The operator's figures of the whole process: the gate link and its logins, the
// mapped ports, the local connections and their tunnels, the bytes carried and the
// ways tunnels fail before they carry data. Every component counts into the one
// instance (Singleton<client_stats>::instance()); three readers turn the figures
// into text:
//
//   statsLine()       the body of the periodic "stats|" log line, in the house field
//                     form: LOG_STMT(Info, "") << stats.statsLine();
//   statusText()      one short line for the service manager's STATUS=: login
//                     state, open ports, open tunnels;
//   prometheusText()  the Prometheus text exposition (format 0.0.4) of every figure.
//
// setStatusListener() installs a callable that is told whenever an input of
// statusText() changes (login state, number of open ports or of open tunnels); it can
// fire many times a second under load, so its receiver rate-limits.
//
// Threading: every counting call may come from any thread and costs a few relaxed
// atomic operations; the byte counters of the data path go to a slot of the calling
// thread, so pumping threads never share a cache line. The readers may run on any
// thread: each figure is read whole, but the figures are not taken at one instant.
// The status listener is called on the thread whose change fired it, with
// listenerMutex held (so that setStatusListener(nullptr) returns only when no call
// is running); it must return quickly and must not call setStatusListener.
class client_stats : public Singleton<client_stats> {
public:
    enum class LoginState { connecting, logged_in, reconnecting, stopped };
    // Why a relay-side connection failed before the relay's go-ahead.
    enum class HandshakeFailure { connect, tls, exchange };
    // Which setup limit the watchdog enforced: the relay side's limit between two
    // steps, or the local side's wait for the whole relay setup.
    enum class WatchdogReason { relay_step, local_wait };
    // How a relay connection failed in the data phase (its local program then gets a
    // reset): a reset or a read or write error, or a TLS stream that ended without the
    // relay's close_notify.
    enum class RelayEnd { reset, truncated };

    static constexpr std::size_t kHandshakeReasons = 3;
    static constexpr std::size_t kWatchdogReasons = 2;
    static constexpr std::size_t kRelayEndReasons = 2;
    // Upper bounds of the tunnel set-up histogram, in seconds (+Inf follows).
    static constexpr std::size_t kSetupBuckets = 12;
    static const std::array<double, kSetupBuckets> setupBucketBounds;

    // Every figure at (about) one moment.
    struct Snapshot {
        bool gateLinkUp = false;
        LoginState login = LoginState::connecting;
        std::uint64_t logins = 0;         // successful first logins
        std::uint64_t relogins = 0;       // successful logins after a reconnect
        std::uint64_t loginFailures = 0;  // refused or failed logins of either kind
        std::uint64_t reconnects = 0;     // gate links up again after the first
        std::uint64_t portsOpen = 0;
        std::uint64_t accepted = 0;
        std::uint64_t acceptPauses = 0;   // accept loops paused on a resource error
        std::uint64_t flagsRefused = 0;   // the gate refused, or granted no flag
        std::uint64_t flagRequestsFailed = 0;  // no gate link, lost link or time-out
        std::uint64_t relayLoopsRefused = 0;   // relay endpoint was one of our ports
        std::uint64_t tunnelsOpen = 0;
        // Non-cumulative counts per bucket, the last one for +Inf.
        std::array<std::uint64_t, kSetupBuckets + 1> setupBuckets{};
        std::uint64_t setupCount = 0;
        std::uint64_t setupSumMicros = 0;
        std::uint64_t bytesToRelay = 0;    // read from local programs
        std::uint64_t bytesFromRelay = 0;  // read from the relay
        std::array<std::uint64_t, kHandshakeReasons> handshakeFailures{};
        std::array<std::uint64_t, kWatchdogReasons> watchdogCloses{};
        std::array<std::uint64_t, kRelayEndReasons> relayEnds{};
        std::uint64_t tunnelsEnded = 0;  // tunnels whose end reached the listener manager
        std::uint64_t tlsResumed = 0;  // relay TLS handshakes that resumed a session
        // Relay connections dialed early that ended without their record: the flag was
        // refused or never came, or the local program left first.
        std::uint64_t relayEarlyUnused = 0;
    };

    client_stats();

    // ---- gate link and login (gate link's thread) ---------------------------------
    // The gate link came up; reconnect when it had been up before.
    void gateLinkUp(bool reconnect);
    void gateLinkDown();
    void setLoginState(LoginState state);
    LoginState loginState() const { return static_cast<LoginState>(login.load()); }
    void loginSucceeded(bool relogin);
    void loginFailed();

    // ---- ports and local connections ----------------------------------------------
    // Gauges, set by their owner whenever its table changes.
    void setPortsOpen(std::size_t n);
    void setTunnelsOpen(std::size_t n);
    void connectionAccepted();
    void acceptPaused();
    void flagRefused();
    void flagRequestFailed();
    void relayLoopRefused();

    // ---- tunnels (their strands) ---------------------------------------------------
    // From the accept to the start of the data phase.
    void tunnelSetUp(std::chrono::steady_clock::duration d);
    void bytesToRelay(std::size_t n) { slot().toRelay.fetch_add(n, std::memory_order_relaxed); }
    void bytesFromRelay(std::size_t n) {
        slot().fromRelay.fetch_add(n, std::memory_order_relaxed);
    }
    void handshakeFailed(HandshakeFailure why);
    void watchdogClosed(WatchdogReason why);
    // A relay connection failed in the data phase.
    void relayEnded(RelayEnd why);
    // A tunnel reported its end to the listener manager (once per tunnel, whichever
    // way it ended; a tunnel whose pair was replaced under its flag never reports).
    void tunnelEnded();
    // A relay connection's TLS handshake resumed a session of an earlier one.
    void tlsResumed();
    // A relay connection dialed while the gate answered ended without its record.
    void relayEarlyUnused();

    // ---- readers -----------------------------------------------------------------------
    Snapshot snapshot() const;
    // "stats|" followed by " name=value|" fields.
    std::string statsLine() const;
    // For example "logged in, 2 ports open, 1 tunnel open".
    std::string statusText() const;
    std::string prometheusText() const;
    // Replaces the status listener (empty: none); waits for a running call to end.
    void setStatusListener(std::function<void()> listener);

    // Names of the enumerations as they appear in the texts.
    static const char* name(LoginState s);
    static const char* name(HandshakeFailure f);
    static const char* name(WatchdogReason r);
    static const char* name(RelayEnd e);

private:
    typedef std::atomic<std::uint64_t> counter;

    // One per thread (up to kByteSlots threads; more share): a cache line each.
    struct alignas(64) ByteSlot {
        counter toRelay{0};
        counter fromRelay{0};
    };
    static constexpr std::size_t kByteSlots = 16;
    ByteSlot& slot();

    void statusChanged();

    std::atomic<bool> gateUp{false};
    std::atomic<int> login{static_cast<int>(LoginState::connecting)};
    counter logins{0};
    counter relogins{0};
    counter loginFailures{0};
    counter reconnects{0};
    counter portsOpen{0};
    counter accepted{0};
    counter acceptPauses{0};
    counter flagsRefused{0};
    counter flagRequestsFailed{0};
    counter relayLoopsRefused{0};
    counter tunnelsOpen{0};
    std::array<counter, kSetupBuckets + 1> setupBuckets{};
    counter setupSumMicros{0};
    std::array<counter, kHandshakeReasons> handshakeFailures{};
    std::array<counter, kWatchdogReasons> watchdogCloses{};
    std::array<counter, kRelayEndReasons> relayEnds{};
    counter tunnelsEnded{0};
    counter tlsResumptions{0};
    counter relayEarlyUnusedEnds{0};
    std::array<ByteSlot, kByteSlots> byteSlots{};

    std::mutex listenerMutex;
    std::function<void()> listener;
};
