#pragma once

#include <chrono>

// How long the supervisor waits before the next worker when workers keep ending
// soon after a failed first login (a wrong password, a gate that refuses): without
// it a refused login would be retried about once a second for ever. The pause
// starts at `first` and doubles with every such end up to `longest`; a worker that
// ran for `settled` or longer ends the back-off. Pure: the supervisor feeds it each
// end and sleeps for the answer.
class restart_backoff {
public:
    struct Timings {
        std::chrono::milliseconds first{std::chrono::seconds(1)};
        std::chrono::milliseconds longest{std::chrono::seconds(60)};
        std::chrono::milliseconds settled{std::chrono::seconds(60)};
    };

    // The product's timings: 1 s doubling to 60 s, reset by a worker that ran 60 s.
    restart_backoff();
    // Other timings (tests).
    explicit restart_backoff(const Timings& timings);

    // A worker ended after running for ran; failedLogin when it reported a failed
    // first login. Returns the pause before the next worker (zero: none).
    std::chrono::milliseconds workerEnded(bool failedLogin, std::chrono::milliseconds ran);
    // The back-off in force (zero: none).
    std::chrono::milliseconds current() const { return pause; }
    // Whether the last workerEnded() changed current(): the monitor log says so
    // once per change, not once per worker.
    bool changed() const { return lastChanged; }

private:
    const Timings timings;
    std::chrono::milliseconds pause{0};
    bool lastChanged = false;
};
