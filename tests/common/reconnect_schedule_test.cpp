#include "rpc/reconnect_schedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <vector>

namespace {

using ms = std::chrono::milliseconds;
using clock_type = reconnect_schedule::clock;

// A clock that moves only when the test says so.
struct FakeClock {
    clock_type::time_point at{};
    reconnect_schedule::clock_source source() {
        return [this] { return at; };
    }
};

reconnect_schedule::random_source seeded(unsigned seed) {
    auto engine = std::make_shared<std::mt19937>(seed);
    return [engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(*engine); };
}

TEST(ReconnectSchedule, WithoutBackoffEveryDelayIsTheFirst) {
    FakeClock clock;
    reconnect_schedule s(false, reconnect_schedule::Timings(), clock.source(), seeded(1));
    for (int i = 0; i < 100; ++i) ASSERT_EQ(s.nextDelay(), ms(1000)) << "attempt " << i;
}

// The window doubles from the first delay and stops at the cap; the delay is anywhere
// in it (the random source's extremes reach both ends), the first retry never jittered.
TEST(ReconnectSchedule, WindowDoublesUpToTheCapWithTheFirstRetryFixed) {
    FakeClock clock;
    double next = 1.0;
    reconnect_schedule s(true, reconnect_schedule::Timings(), clock.source(), [&] { return next; });
    const long long windows[] = {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000};
    for (long long w : windows) EXPECT_EQ(s.nextDelay().count(), w);
    next = 0.0;
    EXPECT_EQ(s.nextDelay(), ms(0));
    // A count far past the cap neither overflows nor leaves it.
    next = 1.0;
    for (int i = 0; i < 200; ++i) ASSERT_EQ(s.nextDelay(), ms(60000));
}

// Reset only after a link that stayed logged in for 60 s; a shorter one, a link that
// came up without logging in, and failures in between keep the count.
TEST(ReconnectSchedule, BackToTheFirstDelayOnlyAfterSixtySecondsLoggedIn) {
    FakeClock clock;
    reconnect_schedule s(true, reconnect_schedule::Timings(), clock.source(), [] { return 1.0; });
    for (int i = 0; i < 5; ++i) s.nextDelay();
    ASSERT_EQ(s.failures(), 5u);

    s.loggedIn();
    clock.at += std::chrono::seconds(59);
    EXPECT_EQ(s.nextDelay(), ms(32000)) << "59 s logged in is not enough";

    clock.at += std::chrono::minutes(5);  // down for long, no login: no reset
    EXPECT_EQ(s.nextDelay(), ms(60000));

    s.loggedIn();
    clock.at += std::chrono::seconds(60);
    EXPECT_EQ(s.nextDelay(), ms(1000)) << "60 s logged in resets";
    EXPECT_EQ(s.nextDelay(), ms(2000));
    // The login counts once: a later failure after another 60 s does not reset again.
    clock.at += std::chrono::seconds(60);
    EXPECT_EQ(s.nextDelay(), ms(4000));
}

// 1,000 clients lose the same gate at the same instant, which then refuses them for
// 5 minutes. With the fixed delay every attempt of all of them lands in the same
// second, again and again. With the back-off only the first retry does (after 1 s);
// then the windows widen, and once they are 60 s wide no second holds more than a
// small share of the clients.
TEST(ReconnectSchedule, ThousandClientsSpreadTheirAttemptsOverTheWindow) {
    const int kClients = 1000;
    const long long kWindowMs = 5 * 60 * 1000;
    // Attempts per second of the window, for both modes.
    std::map<long long, int> fixedPerSecond, spreadPerSecond;
    long long spreadAttempts = 0;
    for (int c = 0; c < kClients; ++c) {
        FakeClock clock;
        reconnect_schedule fixed(false, reconnect_schedule::Timings(), clock.source(), seeded(c));
        reconnect_schedule spread(true, reconnect_schedule::Timings(), clock.source(),
                                  seeded(1000 + c));
        for (long long at = fixed.nextDelay().count(); at < kWindowMs;
             at += fixed.nextDelay().count()) {
            ++fixedPerSecond[at / 1000];
        }
        long long at = spread.nextDelay().count();
        EXPECT_EQ(at, 1000) << "the first retry is after 1 s";
        for (; at < kWindowMs; at += spread.nextDelay().count()) {
            ++spreadPerSecond[at / 1000];
            ++spreadAttempts;
        }
    }
    const auto busiest = [](const std::map<long long, int>& perSecond, long long from,
                            long long to) {
        int most = 0;
        for (const auto& s : perSecond) {
            if (s.first >= from && s.first < to) most = std::max(most, s.second);
        }
        return most;
    };
    for (const auto& s : fixedPerSecond) {
        ASSERT_EQ(s.second, kClients) << "second " << s.first << ": the fixed delay piles them up";
    }
    // Measured with other seeds: about 17 % at most in the first two minutes (the
    // windows still widening), 5 % after (60 s windows: 33 a second on average).
    const int early = busiest(spreadPerSecond, 10, 120);
    const int late = busiest(spreadPerSecond, 120, kWindowMs / 1000);
    EXPECT_LE(early, kClients * 25 / 100);
    EXPECT_LE(late, kClients * 8 / 100);
    // 1,000 attempts a second without it; about 50 a second with it.
    const long long fixedAttempts = kClients * (kWindowMs / 1000 - 1);
    EXPECT_LT(spreadAttempts * 15, fixedAttempts);
    std::cout << "[ FIGURES  ] reconnect-spread: clients=" << kClients
              << " busiest_second_10s_to_2min=" << early << " busiest_second_after_2min=" << late
              << " attempts_in_5min=" << spreadAttempts << " fixed_attempts_in_5min=" << fixedAttempts
              << "\n";
}

}  // namespace
