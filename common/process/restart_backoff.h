#pragma once

#include <chrono>

// How long the supervisor waits before the next worker. Two rules, of which the
// longer pause wins:
// - the restart pause: ends are counted, and the third and every later one waits
//   `restartPause`, so that a worker killed over and over does not make the
//   supervisor spin; a worker that exits or vanishes puts the count back to two (it
//   is itself replaced at once, the next end waits);
// - the back-off: when workers keep ending soon after a failed first login (a wrong
//   password, a gate that refuses), without which a refused login would be retried
//   about once a second for ever. It starts at `first` and doubles with every such
//   end up to `longest`; a worker that ran for `settled` or longer ends it.
// Pure: the supervisor feeds it each end and sleeps for the answer.
class restart_backoff {
public:
    struct Timings {
        std::chrono::milliseconds first{std::chrono::seconds(1)};
        std::chrono::milliseconds longest{std::chrono::seconds(60)};
        std::chrono::milliseconds settled{std::chrono::seconds(60)};
        std::chrono::milliseconds restartPause{std::chrono::seconds(2)};
    };

    // One worker's end, as the supervisor saw it.
    struct worker_end {
        // Ended by a signal; otherwise it exited, or it vanished from the process tree.
        bool bySignal;
        // It reported a failed first login before it ended.
        bool failedLogin;
        // How long it ran.
        std::chrono::milliseconds ran;
    };

    // The product's timings: restart pause 2 s; back-off 1 s doubling to 60 s, reset
    // by a worker that ran 60 s.
    restart_backoff();
    // Other timings (tests, another restart pause).
    explicit restart_backoff(const Timings& timings);

    // The pause before the next worker after this end (zero: none).
    std::chrono::milliseconds nextPause(const worker_end& end);
    // The back-off in force (zero: none).
    std::chrono::milliseconds current() const { return pause; }
    // Whether the last nextPause() changed current(): the monitor log says so
    // once per change, not once per worker.
    bool changed() const { return lastChanged; }

private:
    // The back-off's answer to this end.
    std::chrono::milliseconds backoffAfter(bool failedLogin, std::chrono::milliseconds ran);

    const Timings timings;
    std::chrono::milliseconds pause{0};
    bool lastChanged = false;
    // Worker ends counted by the restart-pause rule.
    unsigned restarts = 0;
};
