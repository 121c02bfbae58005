#include "process/restart_backoff.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using ms = std::chrono::milliseconds;

// One worker end after another: the pause it brings, and whether the back-off in
// force changed (the monitor log writes a line only then).
TEST(RestartBackoff, DoublesToTheCapAndEndsAfterAWorkerThatRan) {
    restart_backoff::Timings t;
    t.first = ms(10);
    t.longest = ms(50);
    t.settled = ms(1000);
    restart_backoff backoff(t);

    struct End {
        const char* name;
        bool failedLogin;
        ms ran;
        ms pause;
        bool changed;
    };
    const std::vector<End> ends = {
        {"a crash is not slowed", false, ms(5), ms(0), false},
        {"first refused login", true, ms(5), ms(10), true},
        {"second", true, ms(5), ms(20), true},
        {"third", true, ms(5), ms(40), true},
        {"capped", true, ms(5), ms(50), true},
        {"stays at the cap, nothing to say", true, ms(5), ms(50), false},
        {"a quick crash meanwhile keeps the back-off but is not delayed", false, ms(5), ms(0),
         false},
        {"refused again: still at the cap", true, ms(5), ms(50), false},
        {"a worker that ran a while ends it", false, ms(1000), ms(0), true},
        {"the next refusal starts over", true, ms(5), ms(10), true},
        {"a refusal after a long run is not slowed", true, ms(2000), ms(0), true},
    };
    for (const End& e : ends) {
        // Workers that exit: the restart pause never applies.
        EXPECT_EQ(backoff.nextPause({false, e.failedLogin, e.ran}), e.pause) << e.name;
        EXPECT_EQ(backoff.changed(), e.changed) << e.name;
    }
}

TEST(RestartBackoff, ProductTimings) {
    restart_backoff backoff;
    std::vector<long long> pauses;
    for (int i = 0; i < 8; ++i) {
        pauses.push_back(backoff.nextPause({false, true, ms(1000)}).count());
    }
    EXPECT_EQ(pauses, (std::vector<long long>{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000}));
    EXPECT_EQ(backoff.nextPause({false, false, ms(60000)}).count(), 0);
    EXPECT_EQ(backoff.current().count(), 0);
}

// Both rules over one series of ends: the restart pause from the third end on (an
// exit puts the count back to two), the back-off after failed logins, and the longer
// of the two when both apply.
TEST(RestartBackoff, NextPauseAppliesTheRestartPauseAndTheBackoff) {
    restart_backoff::Timings t;
    t.first = ms(10);
    t.longest = ms(80);
    t.settled = ms(1000);
    t.restartPause = ms(30);
    restart_backoff restarts(t);

    struct End {
        const char* name;
        bool bySignal;
        bool failedLogin;
        ms ran;
        ms pause;
    };
    const std::vector<End> ends = {
        {"first death by a signal: at once", true, false, ms(5), ms(0)},
        {"second: at once", true, false, ms(5), ms(0)},
        {"third: the restart pause", true, false, ms(5), ms(30)},
        {"an exit starts the count over", false, false, ms(5), ms(0)},
        {"the next death by a signal is the third of the count", true, false, ms(5), ms(30)},
        {"a refused login (an exit): back-off 10", false, true, ms(5), ms(10)},
        {"refused again: 20", false, true, ms(5), ms(20)},
        {"a quick exit keeps the back-off but is not delayed", false, false, ms(5), ms(0)},
        {"refused again: 40", false, true, ms(5), ms(40)},
        {"both apply: the longer back-off", true, true, ms(5), ms(80)},
        {"a long run ends the back-off, the restart pause stays", true, false, ms(2000), ms(30)},
        {"both apply: the longer restart pause", true, true, ms(5), ms(30)},
    };
    for (const End& e : ends) {
        EXPECT_EQ(restarts.nextPause({e.bySignal, e.failedLogin, e.ran}), e.pause) << e.name;
    }
}

TEST(RestartBackoff, ProductRestartPauseIsTwoSeconds) {
    restart_backoff restarts;
    EXPECT_EQ(restarts.nextPause({true, false, ms(5)}), ms(0));
    EXPECT_EQ(restarts.nextPause({true, false, ms(5)}), ms(0));
    EXPECT_EQ(restarts.nextPause({true, false, ms(5)}), ms(2000));
}

}  // namespace
