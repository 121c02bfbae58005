#pragma once

#include <chrono>

// Timings of a gate link. The product always uses these defaults; tests build
// connections and invokers with shorter ones.
struct RPCTimings {
    // Period of the link timer (idle check, heartbeat, call time-outs).
    std::chrono::milliseconds tick{2000};
    // Whole idle seconds after which a heartbeat is queued.
    int heartbeatIdleSec = 20;
    // Whole idle seconds after which the link is declared dead.
    int deadIdleSec = 30;
    // Delay of the invoker's next attempt after a failed connect or a lost link.
    std::chrono::milliseconds reconnectDelay{1000};
};
