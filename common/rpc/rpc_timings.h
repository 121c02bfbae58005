#pragma once

#include <chrono>
#include <cstddef>

// Timings and limits of a gate link. The product always uses these defaults; tests build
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
    // Calls timed out in a row, with not one frame received in between, after which
    // the link is treated as dead.
    int deadAfterTimeouts = 2;
    // Memory (pool-block bytes) that frames waiting to be written may hold. A peer that
    // keeps sending but does not read would otherwise grow the queue without end; past
    // this the link is treated as dead. 4 MiB: 8192 of the smallest frames.
    std::size_t maxQueuedBytes = 4u << 20;
    // How long a TLS link that ends cleanly waits for its close_notify to be answered
    // before it closes anyway.
    std::chrono::milliseconds tlsClose{1000};
};
