#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "tunnel/local_relay_connection.h"
#include "relay/relay_name_cache.h"
#include "tunnel/tunnel_host.h"
#include "tunnel/tunnel_settings.h"
#include "tunnel/frozen_tunnel.h"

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
// before anything of the tunnel runs; stop runs on the tunnel's thread. stopped is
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
    void startLocalFromListen(ConnectionPtr local, const std::string& relayip, int relayport,
                              const std::string& connflag);
    // Reports the tunnel's end to the host (which then destroys the pair); once.
    void stop();
    // Stops both connections on the calling thread; a tunnel still carrying data is
    // cut (reset at both ends). Only for the host's shutdown, when no I/O thread runs
    // any more.
    void closeTunnel();

    // The hand-over: whether this tunnel can be carried to the next instance (plain,
    // both sides in the data phase, neither ending). Only while no I/O thread runs.
    bool carriable() const;
    // The descriptors a freeze would hand over: two sockets and a pipe for each
    // direction that holds bytes.
    std::size_t handoverDescriptors() const;
    // Freezes a carriable tunnel into out: both sides let go of their sockets without
    // closing them (SO_LINGER 0 set, so that a store that drops them resets both
    // peers), their held bytes in pipes; both sides are stopped without a word to
    // anyone, and the host is not told (the caller takes the tunnel out of its table).
    // false, and nothing changed, when it cannot be carried. Only while no I/O thread
    // runs.
    bool freeze(frozen_tunnel& out);
    // Makes a running tunnel of t on io (resumeTunnel's part once t is checked): both
    // sides take their sockets (SO_LINGER back off) and pipes and start their data phase,
    // each direction first writing what its pipe holds. The pair must be held by a
    // shared pointer, have its gauge, and be in its host's table under t.connflag
    // already. false, with the reason: what was taken is cut (the tunnel ends and
    // reports its end), the rest stays with t.
    bool resume(IOService& io, frozen_tunnel& t, std::string& error);

    const std::string& getKey() const { return key; }
    // The two sides (null before the start).
    const ConnectionPtr& localSide() const { return local; }
    const ConnectionPtr& relaySide() const { return remote; }
    // What `client status` shows of the tunnel: set once, before the pair is shared.
    void setGauge(const std::shared_ptr<tunnel_gauge>& g) { figures = g; }
    const std::shared_ptr<tunnel_gauge>& gauge() const { return figures; }

private:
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
