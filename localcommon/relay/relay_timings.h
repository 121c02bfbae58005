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
    // After the relay has ended cleanly, the local socket's lingering close: what the
    // local program still sends is read and dropped until it closes, until this long
    // passes without input, or until linger_total has passed in all.
    std::chrono::milliseconds linger_idle{5000};
    std::chrono::milliseconds linger_total{30000};
    // How long a TLS relay connection that ends cleanly waits for its close_notify to
    // be answered before it closes anyway.
    std::chrono::milliseconds tls_close{1000};
    // When the process stops (not a handover), a tunnel that has moved bytes within
    // this long, or holds bytes anywhere, is cut with a reset; a quieter one ends
    // with FIN.
    std::chrono::milliseconds stop_quiet{2000};
};
