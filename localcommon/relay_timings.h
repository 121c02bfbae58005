#pragma once

#include <chrono>

// The time limits of a tunnel. The product runs with these defaults; tests hand
// shorter ones to local_relay_mgr::setTimings, which gives them to every connection
// it makes from then on.
struct relay_timings {
    // How often the setup watchdog looks at a connection.
    std::chrono::milliseconds watchdog_tick{2000};
    // The local side's wait for the relay side's go-ahead (procstate 3).
    std::chrono::milliseconds local_wait_limit{30000};
    // The relay side's limit between two setup steps (procstate 2).
    std::chrono::milliseconds relay_step_limit{10000};
    // How long the relay-to-local direction goes on after the local program has
    // closed its sending side.
    std::chrono::milliseconds close_grace{500};
};
