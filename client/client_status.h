#pragma once

#include <chrono>
#include <string>

#include "client_mgr.h"
#include "stats/client_stats.h"
#include "tunnel/local_relay_mgr.h"

// The running worker's answer to `client status` and `client drain`: one snapshot of
// the gate link (client_mgr), the login state (client_stats), and the ports, tunnels
// and lingering sockets (local_relay_mgr), as JSON or as a table for a terminal.
//
// Threading: collect() and answer() run on the control socket's thread; each source
// is read under its own lock or from atomics, never by reaching into a tunnel's or
// the gate link's state, so the parts are each whole but not taken at one instant.
class client_status {
public:
    struct snapshot {
        int pid = 0;
        std::chrono::steady_clock::duration uptime{};
        std::chrono::system_clock::time_point now;
        client_stats::LoginState login = client_stats::LoginState::connecting;
        client_mgr::gate_view gate;
        local_relay_mgr::view relays;
    };

    // started: when the worker began.
    explicit client_status(std::chrono::steady_clock::time_point started);

    snapshot collect() const;
    static std::string json(const snapshot& s);
    static std::string table(const snapshot& s);

    // The answer to one request of the control socket: "status json", "status text",
    // or "drain" (stops accepting, once; then reports what is left, each time).
    std::string answer(const std::string& request) const;

private:
    const std::chrono::steady_clock::time_point started;
};
