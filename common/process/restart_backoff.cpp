#include "process/restart_backoff.h"

#include <algorithm>

restart_backoff::restart_backoff() : timings(Timings()) {}

restart_backoff::restart_backoff(const Timings& timings_) : timings(timings_) {}

std::chrono::milliseconds restart_backoff::nextPause(const worker_end& end) {
    // A worker that exited (or vanished) puts the count back; deaths by a signal
    // add to it.
    if (!end.bySignal) restarts = 1;
    std::chrono::milliseconds next = backoffAfter(end.failedLogin, end.ran);
    if (++restarts >= 3) next = std::max(next, timings.restartPause);
    return next;
}

std::chrono::milliseconds restart_backoff::backoffAfter(bool failedLogin,
                                                        std::chrono::milliseconds ran) {
    const std::chrono::milliseconds before = pause;
    if (ran >= timings.settled) {
        pause = std::chrono::milliseconds(0);
    } else if (failedLogin) {
        pause = pause.count() == 0 ? timings.first : std::min(pause * 2, timings.longest);
    }
    lastChanged = pause != before;
    // Another quick end (a crash, a signal) keeps the back-off in force but is not
    // delayed by it: only refused logins are retried slowly.
    return failedLogin ? pause : std::chrono::milliseconds(0);
}
