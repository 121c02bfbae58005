#pragma once

#include <memory>
#include <string>

class client_stats;
class local_relay_connection;

// What a tunnel asks of whoever keeps the table of tunnels (tunnel_registry in the
// client): it is handed one at construction and never looks for it elsewhere.
//
// Threading: every call comes from the thread of the tunnel that makes it.
class tunnel_host {
public:
    virtual ~tunnel_host() = default;

    // The tunnel key runs under connflag has ended; called once per tunnel. The host
    // may destroy the tunnel's pair within the call.
    virtual void noticeStopped(const std::string& key, const std::string& connflag) = 0;
    // A local socket begins its lingering close after its tunnel has ended: the host
    // keeps it in view, so that its own end can close it at once. false: the host is
    // going, close now.
    virtual bool lingerStarted(const std::shared_ptr<local_relay_connection>& conn) = 0;
    // A lingering close is over (conn is not touched).
    virtual void lingerEnded(const local_relay_connection* conn) = 0;
    // Where the tunnel counts its bytes, set-up times and failures.
    virtual client_stats& counters() = 0;
};
