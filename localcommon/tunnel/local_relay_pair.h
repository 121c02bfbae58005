#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "tunnel/local_relay_connection.h"
#include "relay/relay_name_cache.h"
#include "tunnel/tunnel_host.h"
#include "tunnel/tunnel_settings.h"

// One tunnel: the local connection accepted on a listening port and the relay-side
// connection made for it. It makes the relay side, links the two, puts the relay side
// on the local side's I/O context (so the whole tunnel runs on one thread), starts
// them, and reports the tunnel's end to its host exactly once.
//
// What the tunnel needs comes in at construction: its host (which hears of its end
// and holds the counters), the settings it is made with, and the relay name cache.
//
// Ownership: the host's table holds the only owning reference to a pair; the pair
// owns both connections; each connection refers back to the pair weakly, so a pair
// destroyed on another thread is simply gone to it.
//
// Threading: startLocalFromListen runs on the caller's thread (the gate link's)
// before anything of the tunnel runs (with an early dial it posts the rest, and
// startGranted sets local and remote, on the tunnel's thread); stop runs on the
// tunnel's thread. stopped is
// atomic all the same, so that a stop from anywhere reports once.
class local_relay_pair : public std::enable_shared_from_this<local_relay_pair> {
public:
    // names may be null: every tunnel then resolves a relay name itself.
    local_relay_pair(const std::string& key, tunnel_host& host,
                     std::shared_ptr<const tunnel_settings> settings, relay_name_cache* names);
    virtual ~local_relay_pair();

    local_relay_pair(const local_relay_pair&) = delete;
    local_relay_pair& operator=(const local_relay_pair&) = delete;

    // Makes the relay side for connflag at relayip:relayport, links it with local and
    // starts the tunnel. Called once, right after construction, with the pair held by
    // a shared pointer.
    // A local side that dialed early has its relay side already: the pair takes it over
    // on the tunnel's thread (where it dials), unless it has gone or leads elsewhere.
    void startLocalFromListen(ConnectionPtr local, const std::string& relayip, int relayport,
                              const std::string& connflag);
    // Reports the tunnel's end to the host (which then destroys the pair); once.
    void stop();
    // Stops both connections on the calling thread; a tunnel still carrying data is
    // cut (reset at both ends). Only for the host's shutdown, when no I/O thread runs
    // any more.
    void closeTunnel();

    const std::string& getKey() const { return key; }
    // The two sides (null before the start).
    const ConnectionPtr& localSide() const { return local; }
    const ConnectionPtr& relaySide() const { return remote; }
    // What `client status` shows of the tunnel: set once, before the pair is shared.
    void setGauge(const std::shared_ptr<tunnel_gauge>& g) { figures = g; }
    const std::shared_ptr<tunnel_gauge>& gauge() const { return figures; }

private:
    // The relay side for relayip:relayport, made now.
    ConnectionPtr makeRelaySide(const ConnectionPtr& local, const std::string& relayip,
                                int relayport);
    // Links both sides and starts the local one (on the tunnel's thread).
    void startSides();
    // startLocalFromListen of a local side that dialed early, on the tunnel's thread.
    void startGranted(const ConnectionPtr& local, const std::string& relayip, int relayport);

    std::string connflag;
    ConnectionPtr local;
    ConnectionPtr remote;
    std::atomic<bool> stopped;
    const std::string key;
    tunnel_host& host;
    const std::shared_ptr<const tunnel_settings> settings;
    relay_name_cache* const names;
    std::shared_ptr<tunnel_gauge> figures;
};
