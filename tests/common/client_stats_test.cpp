/*
 * Checks that counted events come out right in a snapshot, in the Prometheus exposition, and in
 * the one-line stats and status texts. The tests drive a client_stats through its event calls and
 * then compare the output with exact numbers or strings; exposition text is first parsed into a
 * map from sample name to value. One test counts from many threads at once and reads after joining
 * them. The last one follows the status listener, including a removal that overlaps a call still
 * running on another thread.
 */
#include "stats/client_stats.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "held_call.h"
#include "wait_until.h"

// The process's counters and the three texts made from them. Each test counts into an
// instance of its own.

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
typedef client_stats::LoginState LoginState;

// The sample lines of an exposition, by name with labels ("a{b=\"c\"}") -> value text.
std::map<std::string, std::string> samples(const std::string& text) {
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        // The value follows the last blank, so a blank inside a label value would stay in the key.
        // A name that occurs twice keeps its later value.
        const std::size_t blank = line.rfind(' ');
        out[line.substr(0, blank)] = line.substr(blank + 1);
    }
    return out;
}

TEST(ClientStats, CountsFromManyThreadsAddUp) {
    client_stats stats;
    const int threads = 20;  // more than the byte counters' per-thread slots
    const int rounds = 10000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < rounds; ++i) {
                // Different amounts for the two directions make a mix-up visible: 20 threads of
                // 10,000 rounds must give 600,000 bytes to the relay and 1,000,000 from it.
                stats.bytesToRelay(3);
                stats.bytesFromRelay(5);
                stats.connectionAccepted();
            }
        });
    }
    // All workers must have finished before the snapshot, or the exact totals below could miss
    // counts still to come.
    for (std::thread& w : workers) w.join();
    const client_stats::Snapshot s = stats.snapshot();
    EXPECT_EQ(s.bytesToRelay, 3u * threads * rounds);
    EXPECT_EQ(s.bytesFromRelay, 5u * threads * rounds);
    EXPECT_EQ(s.accepted, static_cast<std::uint64_t>(threads) * rounds);
}

TEST(ClientStats, SetupTimesLandInTheirBucketsAndTheExpositionIsCumulative) {
    client_stats stats;
    struct Case {
        microseconds setup;
        const char* le;     // the smallest bucket that holds it
        const char* below;  // the bucket before, which does not
    };
    // Upper bounds are inclusive: 5,000 microseconds still belongs to 0.005, while 5,001 moves on
    // to 0.01. A time above 30 seconds is held by +Inf alone.
    const Case cases[] = {
        {microseconds(0), "0.005", nullptr},       {microseconds(5000), "0.005", nullptr},
        {microseconds(5001), "0.01", "0.005"},     {microseconds(999999), "1", "0.5"},
        {microseconds(30000000), "30", "10"},      {microseconds(30000001), "+Inf", "30"},
    };
    auto bucket = [](const char* le) {
        return std::string("client_tunnel_setup_seconds_bucket{le=\"") + le + "\"}";
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.le);
        // A fresh instance holds this one time, so its bucket must read 1 and the one below 0. The
        // shared instance collects all six for the cumulative checks after the loop.
        client_stats one;
        one.tunnelSetUp(c.setup);
        const std::map<std::string, std::string> m = samples(one.prometheusText());
        EXPECT_EQ(m.at(bucket(c.le)), "1");
        if (c.below) {
            EXPECT_EQ(m.at(bucket(c.below)), "0");
        }
        stats.tunnelSetUp(c.setup);
    }

    // Each bucket includes those below it. The first two times give 2, 5,001 microseconds makes 3,
    // nothing is added up to 0.5, and the last three raise the count to 4, 5 and 6.
    const std::map<std::string, std::string> m = samples(stats.prometheusText());
    EXPECT_EQ(m.at("client_tunnel_setup_seconds_bucket{le=\"0.005\"}"), "2");
    EXPECT_EQ(m.at("client_tunnel_setup_seconds_bucket{le=\"0.01\"}"), "3");
    EXPECT_EQ(m.at("client_tunnel_setup_seconds_bucket{le=\"0.5\"}"), "3");
    EXPECT_EQ(m.at("client_tunnel_setup_seconds_bucket{le=\"1\"}"), "4");
    EXPECT_EQ(m.at("client_tunnel_setup_seconds_bucket{le=\"30\"}"), "5");
    EXPECT_EQ(m.at("client_tunnel_setup_seconds_bucket{le=\"+Inf\"}"), "6");
    EXPECT_EQ(m.at("client_tunnel_setup_seconds_count"), "6");
    // The six times add up to 61,010,001 microseconds, printed in seconds without losing the last
    // microsecond.
    EXPECT_EQ(m.at("client_tunnel_setup_seconds_sum"), "61.010001");
}

TEST(ClientStats, ExpositionDeclaresEveryFamilyOnceBeforeItsSamples) {
    client_stats stats;
    // Both calls report the link as up; the argument tells whether it is a reconnect. That is why
    // the gauge reads 1 and the reconnect counter also reads 1.
    stats.gateLinkUp(false);
    stats.gateLinkUp(true);
    stats.setLoginState(LoginState::logged_in);
    stats.handshakeFailed(client_stats::HandshakeFailure::tls);
    stats.watchdogClosed(client_stats::WatchdogReason::local_wait);
    stats.relayEnded(client_stats::RelayEnd::truncated);
    stats.relayNotAllowed();
    stats.setPortsOpen(2);
    const std::string text = stats.prometheusText();

    std::map<std::string, std::string> types;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        ASSERT_FALSE(line.empty());
        if (line.rfind("# HELP ", 0) == 0) continue;
        if (line.rfind("# TYPE ", 0) == 0) {
            std::istringstream words(line.substr(7));
            std::string name, type;
            words >> name >> type;
            // emplace refuses a name already in the map, which is how a second TYPE line for the
            // same family is caught.
            EXPECT_TRUE(types.emplace(name, type).second) << "declared twice: " << name;
            if (type == "counter") {
                EXPECT_EQ(name.substr(name.size() - 6), "_total") << name;
            }
            continue;
        }
        std::string name = line.substr(0, line.find_first_of("{ "));
        for (const char* suffix : {"_bucket", "_sum", "_count"}) {
            const std::string s(suffix);
            // Histogram samples carry a suffix their TYPE line lacks:
            // client_tunnel_setup_seconds_bucket is looked up as client_tunnel_setup_seconds. A
            // name declared as it stands is not shortened.
            if (!types.count(name) && name.size() > s.size() &&
                name.compare(name.size() - s.size(), s.size(), s) == 0) {
                name = name.substr(0, name.size() - s.size());
            }
        }
        // The map is filled while the lines are read in order, so finding the name proves that its
        // TYPE line came earlier.
        EXPECT_TRUE(types.count(name)) << "sample before its TYPE line: " << line;
    }
    const std::map<std::string, std::string> m = samples(text);
    EXPECT_EQ(m.at("client_gate_link_up"), "1");
    EXPECT_EQ(m.at("client_gate_reconnects_total"), "1");
    EXPECT_EQ(m.at("client_login_state{state=\"logged_in\"}"), "1");
    // States and reasons that did not occur must still be printed with 0; at() throws if the
    // sample is absent.
    EXPECT_EQ(m.at("client_login_state{state=\"connecting\"}"), "0");
    EXPECT_EQ(m.at("client_relay_handshake_failures_total{reason=\"tls\"}"), "1");
    EXPECT_EQ(m.at("client_relay_handshake_failures_total{reason=\"connect\"}"), "0");
    EXPECT_EQ(m.at("client_watchdog_closes_total{reason=\"local_wait\"}"), "1");
    EXPECT_EQ(m.at("client_relay_ended_total{reason=\"truncated\"}"), "1");
    EXPECT_EQ(m.at("client_relay_refused_total{reason=\"not_allowed\"}"), "1");
    EXPECT_EQ(m.at("client_relay_ended_total{reason=\"reset\"}"), "0");
    EXPECT_EQ(m.at("client_ports_open"), "2");
    EXPECT_EQ(types.at("client_tunnel_setup_seconds"), "histogram");
}

TEST(ClientStats, StatsLineAndStatusText) {
    client_stats stats;
    EXPECT_EQ(stats.statusText(), "connecting, 0 ports open, 0 tunnels open");
    stats.gateLinkUp(false);
    stats.setLoginState(LoginState::logged_in);
    stats.loginSucceeded(false);
    stats.setPortsOpen(1);
    stats.setTunnelsOpen(3);
    stats.bytesToRelay(10);
    // Set-ups of 20 and 40 ms give setups=2 and an average of 30 in the stats line.
    stats.tunnelSetUp(milliseconds(20));
    stats.tunnelSetUp(milliseconds(40));
    // One port takes the singular and three tunnels the plural; the text made before any event
    // shows the plural for 0 too.
    EXPECT_EQ(stats.statusText(), "logged in, 1 port open, 3 tunnels open");
    EXPECT_EQ(stats.statsLine(),
              "stats| gate=1| login=logged_in| logins=1| relogins=0| login_failures=0| "
              "reconnects=0| ports=1| accepted=0| accept_pauses=0| flags_refused=0| "
              "flag_failures=0| relay_loops=0| tunnels=3| setups=2| setup_avg_ms=30| "
              "to_relay=10| from_relay=0| handshake_failures=0| watchdog_closes=0|");
}

TEST(ClientStats, ListenerHearsStatusChangesOnlyAndIsNotRunningAfterRemoval) {
    client_stats stats;
    std::atomic<int> calls{0};
    stats.setStatusListener([&] { ++calls; });
    stats.setPortsOpen(1);
    stats.setPortsOpen(1);  // no change
    stats.setTunnelsOpen(1);
    stats.setLoginState(LoginState::connecting);  // no change
    stats.setLoginState(LoginState::logged_in);
    stats.connectionAccepted();  // not part of the status
    // The three calls come from the first port count, the tunnel count and the change to logged
    // in. A new instance already starts as connecting, so setting that state again is silent.
    EXPECT_EQ(calls.load(), 3);

    // A call in progress on another thread ends before the removal returns: the
    // removal stays blocked while the call is held, and returns once it has ended.
    HeldCall held;
    stats.setStatusListener([&] { held.enter(); });
    // The count must differ from the 1 set earlier, since an unchanged value would not call the
    // listener and nothing would be held.
    std::thread changer([&] { stats.setTunnelsOpen(2); });
    // The removal may start only once the listener is known to be running; otherwise it could
    // finish first and prove nothing about waiting.
    EXPECT_TRUE(held.waitInside());
    EXPECT_TRUE(held.removalWaitsForTheCall([&] { stats.setStatusListener(nullptr); }));
    changer.join();
}

}  // namespace
