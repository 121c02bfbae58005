#include "stats/client_stats.h"

#include <cstdio>
#include <sstream>

#include "pool/boost_mempool.h"
#include "log/loghelper.h"

using loghelper::kv;

namespace {

constexpr auto relaxed = std::memory_order_relaxed;

// Label values and help texts of the exposition, escaped as the format requires.
std::string escapeLabel(const char* value) {
    std::string out;
    for (const char* p = value; *p != '\0'; ++p) {
        if (*p == '\\') out += "\\\\";
        else if (*p == '"') out += "\\\"";
        else if (*p == '\n') out += "\\n";
        else out += *p;
    }
    return out;
}

// A bucket bound or a sum in seconds, as short as it stays exact enough.
std::string seconds(double s) {
    char text[32];
    std::snprintf(text, sizeof(text), "%g", s);
    return text;
}

void family(std::ostringstream& out, const char* metric, const char* type, const char* help) {
    out << "# HELP " << metric << ' ' << help << '\n' << "# TYPE " << metric << ' ' << type << '\n';
}

void sample(std::ostringstream& out, const char* metric, std::uint64_t value) {
    out << metric << ' ' << value << '\n';
}

void labelled(std::ostringstream& out, const char* metric, const char* label, const char* value,
              std::uint64_t n) {
    out << metric << '{' << label << "=\"" << escapeLabel(value) << "\"} " << n << '\n';
}

template <std::size_t N>
std::uint64_t total(const std::array<std::uint64_t, N>& a) {
    std::uint64_t sum = 0;
    for (std::uint64_t v : a) sum += v;
    return sum;
}

const char* plural(std::uint64_t n, const char* one, const char* many) { return n == 1 ? one : many; }

}  // namespace

const std::array<double, client_stats::kSetupBuckets> client_stats::setupBucketBounds = {
    0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};

client_stats::client_stats() {}

client_stats::ByteSlot& client_stats::slot() {
    static std::atomic<std::size_t> nextSlot{0};
    thread_local const std::size_t mine = nextSlot.fetch_add(1, relaxed) % kByteSlots;
    return byteSlots[mine];
}

void client_stats::gateLinkUp(bool reconnect) {
    gateUp.store(true, relaxed);
    if (reconnect) reconnects.fetch_add(1, relaxed);
}

void client_stats::gateLinkDown() { gateUp.store(false, relaxed); }

void client_stats::setLoginState(LoginState state) {
    if (login.exchange(static_cast<int>(state), relaxed) != static_cast<int>(state)) {
        statusChanged();
    }
}

void client_stats::loginSucceeded(bool relogin) { (relogin ? relogins : logins).fetch_add(1, relaxed); }

void client_stats::loginFailed() { loginFailures.fetch_add(1, relaxed); }

void client_stats::setPortsOpen(std::size_t n) {
    if (portsOpen.exchange(n, relaxed) != n) statusChanged();
}

void client_stats::setTunnelsOpen(std::size_t n) {
    if (tunnelsOpen.exchange(n, relaxed) != n) statusChanged();
}

void client_stats::connectionAccepted() { accepted.fetch_add(1, relaxed); }
void client_stats::acceptPaused() { acceptPauses.fetch_add(1, relaxed); }
void client_stats::flagRefused() { flagsRefused.fetch_add(1, relaxed); }
void client_stats::flagRequestFailed() { flagRequestsFailed.fetch_add(1, relaxed); }
void client_stats::relayLoopRefused() { relayLoopsRefused.fetch_add(1, relaxed); }

void client_stats::tunnelSetUp(std::chrono::steady_clock::duration d) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    const std::uint64_t us = micros > 0 ? static_cast<std::uint64_t>(micros) : 0;
    std::size_t b = 0;
    while (b < kSetupBuckets && static_cast<double>(us) > setupBucketBounds[b] * 1e6) ++b;
    setupBuckets[b].fetch_add(1, relaxed);
    setupSumMicros.fetch_add(us, relaxed);
}

void client_stats::handshakeFailed(HandshakeFailure why) {
    handshakeFailures[static_cast<std::size_t>(why)].fetch_add(1, relaxed);
}

void client_stats::watchdogClosed(WatchdogReason why) {
    watchdogCloses[static_cast<std::size_t>(why)].fetch_add(1, relaxed);
}

void client_stats::relayEnded(RelayEnd why) {
    relayEnds[static_cast<std::size_t>(why)].fetch_add(1, relaxed);
}

void client_stats::tunnelEnded() { tunnelsEnded.fetch_add(1, relaxed); }
void client_stats::tlsResumed() { tlsResumptions.fetch_add(1, relaxed); }
void client_stats::relayEarlyUnused() { relayEarlyUnusedEnds.fetch_add(1, relaxed); }

client_stats::Snapshot client_stats::snapshot() const {
    Snapshot s;
    s.gateLinkUp = gateUp.load(relaxed);
    s.login = static_cast<LoginState>(login.load(relaxed));
    s.logins = logins.load(relaxed);
    s.relogins = relogins.load(relaxed);
    s.loginFailures = loginFailures.load(relaxed);
    s.reconnects = reconnects.load(relaxed);
    s.portsOpen = portsOpen.load(relaxed);
    s.accepted = accepted.load(relaxed);
    s.acceptPauses = acceptPauses.load(relaxed);
    s.flagsRefused = flagsRefused.load(relaxed);
    s.flagRequestsFailed = flagRequestsFailed.load(relaxed);
    s.relayLoopsRefused = relayLoopsRefused.load(relaxed);
    s.tunnelsOpen = tunnelsOpen.load(relaxed);
    for (std::size_t i = 0; i < setupBuckets.size(); ++i) {
        s.setupBuckets[i] = setupBuckets[i].load(relaxed);
    }
    // The count is the sum of the buckets, so _count and the +Inf bucket always agree.
    s.setupCount = total(s.setupBuckets);
    s.setupSumMicros = setupSumMicros.load(relaxed);
    for (const ByteSlot& b : byteSlots) {
        s.bytesToRelay += b.toRelay.load(relaxed);
        s.bytesFromRelay += b.fromRelay.load(relaxed);
    }
    for (std::size_t i = 0; i < kHandshakeReasons; ++i) {
        s.handshakeFailures[i] = handshakeFailures[i].load(relaxed);
    }
    for (std::size_t i = 0; i < kWatchdogReasons; ++i) {
        s.watchdogCloses[i] = watchdogCloses[i].load(relaxed);
    }
    for (std::size_t i = 0; i < kRelayEndReasons; ++i) s.relayEnds[i] = relayEnds[i].load(relaxed);
    s.tunnelsEnded = tunnelsEnded.load(relaxed);
    s.tlsResumed = tlsResumptions.load(relaxed);
    s.relayEarlyUnused = relayEarlyUnusedEnds.load(relaxed);
    return s;
}

std::string client_stats::statsLine() const {
    const Snapshot s = snapshot();
    const std::uint64_t setupAvgMs = s.setupCount ? s.setupSumMicros / s.setupCount / 1000 : 0;
    std::ostringstream out;
    out << "stats|" << kv("gate", s.gateLinkUp) << kv("login", name(s.login))
        << kv("logins", s.logins) << kv("relogins", s.relogins)
        << kv("login_failures", s.loginFailures) << kv("reconnects", s.reconnects)
        << kv("ports", s.portsOpen) << kv("accepted", s.accepted)
        << kv("accept_pauses", s.acceptPauses) << kv("flags_refused", s.flagsRefused)
        << kv("flag_failures", s.flagRequestsFailed) << kv("relay_loops", s.relayLoopsRefused)
        << kv("tunnels", s.tunnelsOpen) << kv("setups", s.setupCount)
        << kv("setup_avg_ms", setupAvgMs) << kv("to_relay", s.bytesToRelay)
        << kv("from_relay", s.bytesFromRelay)
        << kv("handshake_failures", total(s.handshakeFailures))
        << kv("watchdog_closes", total(s.watchdogCloses));
    return out.str();
}

std::string client_stats::statusText() const {
    const Snapshot s = snapshot();
    const char* state = "connecting";
    switch (s.login) {
        case LoginState::connecting: state = "connecting"; break;
        case LoginState::logged_in: state = "logged in"; break;
        case LoginState::reconnecting: state = "reconnecting"; break;
        case LoginState::stopped: state = "logged out"; break;
    }
    std::ostringstream out;
    out << state << ", " << s.portsOpen << ' ' << plural(s.portsOpen, "port", "ports")
        << " open, " << s.tunnelsOpen << ' ' << plural(s.tunnelsOpen, "tunnel", "tunnels")
        << " open";
    return out.str();
}

std::string client_stats::prometheusText() const {
    const Snapshot s = snapshot();
    std::ostringstream out;

    family(out, "client_gate_link_up", "gauge", "Whether the gate link is connected.");
    sample(out, "client_gate_link_up", s.gateLinkUp ? 1 : 0);
    family(out, "client_login_state", "gauge", "The login state; 1 for the current one.");
    for (LoginState st : {LoginState::connecting, LoginState::logged_in, LoginState::reconnecting,
                          LoginState::stopped}) {
        labelled(out, "client_login_state", "state", name(st), s.login == st ? 1 : 0);
    }
    family(out, "client_logins_total", "counter", "Successful first logins.");
    sample(out, "client_logins_total", s.logins);
    family(out, "client_relogins_total", "counter", "Successful logins after a reconnect.");
    sample(out, "client_relogins_total", s.relogins);
    family(out, "client_login_failures_total", "counter", "Logins refused or failed.");
    sample(out, "client_login_failures_total", s.loginFailures);
    family(out, "client_gate_reconnects_total", "counter",
           "Gate links established again after the first.");
    sample(out, "client_gate_reconnects_total", s.reconnects);

    family(out, "client_ports_open", "gauge", "Mapped ports listening.");
    sample(out, "client_ports_open", s.portsOpen);
    family(out, "client_connections_accepted_total", "counter",
           "Local connections accepted on mapped ports.");
    sample(out, "client_connections_accepted_total", s.accepted);
    family(out, "client_accept_pauses_total", "counter",
           "Pauses of a port's accepting after a resource error.");
    sample(out, "client_accept_pauses_total", s.acceptPauses);
    family(out, "client_flags_refused_total", "counter",
           "Connection flags the gate refused or granted empty.");
    sample(out, "client_flags_refused_total", s.flagsRefused);
    family(out, "client_flag_requests_failed_total", "counter",
           "Connection flag requests without an answer: no gate link, link lost, time-out.");
    sample(out, "client_flag_requests_failed_total", s.flagRequestsFailed);
    family(out, "client_relay_loops_refused_total", "counter",
           "Tunnels refused because the relay endpoint was one of this client's ports.");
    sample(out, "client_relay_loops_refused_total", s.relayLoopsRefused);

    family(out, "client_tunnels_open", "gauge", "Tunnels running.");
    sample(out, "client_tunnels_open", s.tunnelsOpen);
    family(out, "client_tunnel_setup_seconds", "histogram",
           "Time from accepting a local connection to its tunnel's data phase.");
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < kSetupBuckets; ++i) {
        cumulative += s.setupBuckets[i];
        labelled(out, "client_tunnel_setup_seconds_bucket", "le",
                 seconds(setupBucketBounds[i]).c_str(), cumulative);
    }
    labelled(out, "client_tunnel_setup_seconds_bucket", "le", "+Inf", s.setupCount);
    char sum[32];
    std::snprintf(sum, sizeof(sum), "%.6f", static_cast<double>(s.setupSumMicros) / 1e6);
    out << "client_tunnel_setup_seconds_sum " << sum << '\n';
    sample(out, "client_tunnel_setup_seconds_count", s.setupCount);

    family(out, "client_tunnel_bytes_total", "counter",
           "Bytes carried: to_relay read from local programs, from_relay read from the relay.");
    labelled(out, "client_tunnel_bytes_total", "direction", "to_relay", s.bytesToRelay);
    labelled(out, "client_tunnel_bytes_total", "direction", "from_relay", s.bytesFromRelay);
    family(out, "client_relay_handshake_failures_total", "counter",
           "Relay connections that failed before the relay's go-ahead.");
    for (HandshakeFailure f :
         {HandshakeFailure::connect, HandshakeFailure::tls, HandshakeFailure::exchange}) {
        labelled(out, "client_relay_handshake_failures_total", "reason", name(f),
                 s.handshakeFailures[static_cast<std::size_t>(f)]);
    }
    family(out, "client_watchdog_closes_total", "counter",
           "Connections closed by the setup watchdog.");
    for (WatchdogReason r : {WatchdogReason::relay_step, WatchdogReason::local_wait}) {
        labelled(out, "client_watchdog_closes_total", "reason", name(r),
                 s.watchdogCloses[static_cast<std::size_t>(r)]);
    }
    family(out, "client_relay_ended_total", "counter",
           "Relay connections that failed in the data phase, passed on to the local program "
           "as a reset.");
    for (RelayEnd e : {RelayEnd::reset, RelayEnd::truncated}) {
        labelled(out, "client_relay_ended_total", "reason", name(e),
                 s.relayEnds[static_cast<std::size_t>(e)]);
    }
    family(out, "client_relay_tls_resumed_total", "counter",
           "Relay connections whose TLS handshake resumed the session of an earlier one.");
    sample(out, "client_relay_tls_resumed_total", s.tlsResumed);
    family(out, "client_relay_early_unused_total", "counter",
           "Relay connections dialed while the gate answered that closed without their "
           "record: flag refused or not answered, or the local program left first.");
    sample(out, "client_relay_early_unused_total", s.relayEarlyUnused);
    // Read from the block pool itself: a frame buffer that is never given back shows
    // here as a count that does not return to its level.
    long fromPool = 0;
    long fromSystem = 0;
    MemPool& blocks = MemPool::instance();
    for (int size = 512; blocks.classIndex(size) >= 0; size *= 2) {
        int pool = 0;
        int system = 0;
        blocks.CheckPool(size, pool, system);
        fromPool += pool;
        fromSystem += system;
    }
    family(out, "client_frame_blocks_in_use", "gauge",
           "Gate frame buffers handed out by the block pool: from its classes, or from the "
           "system allocator when a class was exhausted.");
    labelled(out, "client_frame_blocks_in_use", "source", "pool", static_cast<std::uint64_t>(fromPool));
    labelled(out, "client_frame_blocks_in_use", "source", "system", static_cast<std::uint64_t>(fromSystem));
    return out.str();
}

void client_stats::setStatusListener(std::function<void()> l) {
    std::lock_guard<std::mutex> lock(listenerMutex);
    listener = std::move(l);
}

void client_stats::statusChanged() {
    std::lock_guard<std::mutex> lock(listenerMutex);
    if (listener) listener();
}

const char* client_stats::name(LoginState s) {
    switch (s) {
        case LoginState::connecting: return "connecting";
        case LoginState::logged_in: return "logged_in";
        case LoginState::reconnecting: return "reconnecting";
        case LoginState::stopped: return "stopped";
    }
    return "unknown";
}

const char* client_stats::name(HandshakeFailure f) {
    switch (f) {
        case HandshakeFailure::connect: return "connect";
        case HandshakeFailure::tls: return "tls";
        case HandshakeFailure::exchange: return "exchange";
    }
    return "unknown";
}

const char* client_stats::name(WatchdogReason r) {
    switch (r) {
        case WatchdogReason::relay_step: return "relay_step";
        case WatchdogReason::local_wait: return "local_wait";
    }
    return "unknown";
}

const char* client_stats::name(RelayEnd e) {
    switch (e) {
        case RelayEnd::reset: return "reset";
        case RelayEnd::truncated: return "truncated";
    }
    return "unknown";
}
