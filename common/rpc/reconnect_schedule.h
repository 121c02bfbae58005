#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

// When the gate link's next connect attempt starts. Off (the default), every attempt
// follows a failed connect or a lost link by `first`, for ever. On, the first retry
// still waits `first`; each further one waits a random time between zero and
// first * 2^n (n: failures since the last reset), at most `longest` ("full jitter"),
// so that clients that lost the same gate at the same instant do not all come back
// in the same second, again and again. A link that stayed logged in for `settled`
// puts the count back to zero: its loss is retried after `first` again.
//
// Pure apart from the clock and the random source it is given: the invoker tells it
// of logins and asks it for each delay; tests drive it with a fake clock.
//
// Threading: not thread-safe; the gate link's thread alone uses it.
class reconnect_schedule {
public:
    typedef std::chrono::steady_clock clock;
    typedef std::chrono::milliseconds ms;
    // Now, on the clock the schedule measures logins with.
    typedef std::function<clock::time_point()> clock_source;
    // Uniformly distributed in [0, 1).
    typedef std::function<double()> random_source;

    struct Timings {
        ms first{std::chrono::seconds(1)};
        ms longest{std::chrono::seconds(60)};
        ms settled{std::chrono::seconds(60)};
    };

    // With backoff false every delay is timings.first. The defaults: the steady clock
    // and a generator seeded from the system's entropy (each process its own sequence).
    reconnect_schedule(bool backoff, const Timings& timings, clock_source now = clock_source(),
                       random_source random = random_source());

    // The current link has logged in.
    void loggedIn();
    // A connect attempt failed or the link was lost: how long to wait before the next.
    ms nextDelay();
    // Failures counted since the last reset.
    unsigned failures() const { return failed; }

private:
    const bool backoff;
    const Timings timings;
    clock_source now;
    random_source random;
    unsigned failed;
    bool loggedInSinceLastFailure;
    clock::time_point loginAt;
};
