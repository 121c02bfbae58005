#include "rpc/reconnect_schedule.h"

#include <algorithm>
#include <memory>
#include <random>

namespace {

reconnect_schedule::random_source seededUniform() {
    // Seeded per process: clients started from one image must not share a sequence,
    // or their jitter would coincide as their fixed delays did.
    std::random_device entropy;
    auto engine = std::make_shared<std::mt19937_64>(
        (static_cast<std::uint64_t>(entropy()) << 32) ^ entropy());
    return [engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(*engine); };
}

}  // namespace

reconnect_schedule::reconnect_schedule(bool backoff_, const Timings& timings_, clock_source now_,
                                       random_source random_)
    : backoff(backoff_),
      timings(timings_),
      now(now_ ? now_ : clock_source([] { return clock::now(); })),
      random(random_ ? random_ : seededUniform()),
      failed(0),
      loggedInSinceLastFailure(false) {}

void reconnect_schedule::loggedIn() {
    loggedInSinceLastFailure = true;
    loginAt = now();
}

reconnect_schedule::ms reconnect_schedule::nextDelay() {
    if (loggedInSinceLastFailure && now() - loginAt >= timings.settled) failed = 0;
    loggedInSinceLastFailure = false;
    if (!backoff) return timings.first;
    const unsigned n = failed;
    if (failed < 64) ++failed;
    if (n == 0) return timings.first;
    // first * 2^n, computed so that it cannot overflow before it meets the cap.
    ms window = timings.first;
    for (unsigned i = 0; i < n && window < timings.longest; ++i) window *= 2;
    window = std::min(window, timings.longest);
    const double r = std::min(std::max(random(), 0.0), 1.0);
    return ms(static_cast<ms::rep>(r * static_cast<double>(window.count())));
}
