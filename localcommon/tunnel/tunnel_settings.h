#pragma once

#include <memory>

#include "proxy/proxy_settings.h"
#include "relay/relay_timings.h"
#include "tls/tls_client_context.h"

// What a tunnel is made with: the relay_tls, relay_proxy, relay_splice settings and
// the time limits and relay_early_dial, as one immutable value. Each change of a setting replaces the
// value, so a tunnel takes all four with one lock and keeps them for its life.
struct tunnel_settings {
    // Null: plain TCP.
    std::shared_ptr<const tls_client_context> tls;
    // Null: directly.
    std::shared_ptr<const proxy_settings> proxy;
    relay_timings timings;
    bool splice = true;
    // relay_early_dial: the relay side is dialed at the accept, while the gate answers
    // the flag call; off: once the flag is granted.
    bool early_dial = false;
};
