#pragma once

#include <string>
#include <vector>

#include "gate_endpoint.h"

#include "proxy/proxy_settings.h"
#include "tls/tls_settings.h"

// Everything the gate link is made from. A reload compares the running value with
// the new one and re-establishes the link only when they differ: a setting that
// shapes the link belongs here, and in operator==, and nowhere else.
struct gate_settings {
    // gatesvrip: the gate's address.
    std::string address;
    // gatesvrport.
    int port = 0;
    // gate_tls and its files.
    tls_settings tls;
    // gate_proxy (none: directly).
    proxy_settings proxy;
    // gate_fallback: the gates tried after this one, in order (none: this one only).
    std::vector<gate_endpoint> fallback;

    bool operator==(const gate_settings& o) const {
        return address == o.address && port == o.port && tls == o.tls && proxy == o.proxy &&
               fallback == o.fallback;
    }
    bool operator!=(const gate_settings& o) const { return !(*this == o); }
    // Whether o names the same gate, perhaps by another road (a proxy, other trust or
    // client files): the address, the port and the name its certificate must carry.
    // The ports a gate opened are its own; another gate's orders replace them.
    bool sameGate(const gate_settings& o) const {
        return address == o.address && port == o.port && tls.server_name == o.tls.server_name;
    }
};
