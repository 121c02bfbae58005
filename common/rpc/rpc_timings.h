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
    // reconnect_backoff: the delays spread out (reconnect_schedule): the first retry
    // after reconnectDelay, then full jitter doubling up to reconnectLongest; back to
    // the first after a link that stayed logged in for reconnectSettled. Off: every
    // attempt after reconnectDelay.
    bool reconnectBackoff = false;
    std::chrono::milliseconds reconnectLongest{60000};
    std::chrono::milliseconds reconnectSettled{60000};
    // gate_dead_after: seconds within which a link whose peer stops acknowledging is
    // found dead, wherever in the heartbeat cycle the silence starts; the gate
    // socket's keepalive and user time-out are derived from it
    // (tcp_keepalive::forDeadAfter).
    int gateDeadAfterSec = 20;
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
