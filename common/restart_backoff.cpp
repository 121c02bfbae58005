#include "restart_backoff.h"

#include <algorithm>

restart_backoff::restart_backoff() : timings(Timings()) {}

restart_backoff::restart_backoff(const Timings& timings_) : timings(timings_) {}

std::chrono::milliseconds restart_backoff::workerEnded(bool failedLogin,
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
