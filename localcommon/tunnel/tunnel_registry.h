#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <boost/asio/steady_timer.hpp>

#include "pump/burst_trim.h"
#include "net/io_service_pool.h"
#include "relay/relay_name_cache.h"
#include "tunnel/tunnel_host.h"
#include "tunnel/tunnel_settings.h"

class local_relay_pair;

// The table of running tunnels keyed by connection flag, the local sockets lingering
// after their tunnel, and what tunnels are made with (the settings and the relay name
// cache). It is the host every tunnel is handed (tunnel_host): a tunnel reports its
// end and its lingering close here, and counts into the counters given here.
//
// Ownership: the table holds the only owning reference to each pair; a lingering
// socket is held weakly (its own handlers keep it alive).
//
// Threading: add runs on the gate link's thread; noticeStopped, lingerStarted and
// lingerEnded on the thread of the tunnel (the owner's destructor's own thread once
// the I/O threads are gone); the rest on any. mutex guards pairs, lingering, closing,
// current and trimmer; it is never held while a pair or connection is destroyed. The
// open-tunnel gauge of client_stats is set under it, so that it follows the table
// exactly (lock order: mutex, then the stats' lock). `names` has its own lock; the
// trim timer is used on its own context only.
class tunnel_registry : public tunnel_host {
public:
    typedef std::chrono::steady_clock clock;

    // Counts into stats; gives memory back after a burst on trimContext.
    tunnel_registry(client_stats& stats, IOService& trimContext);

    tunnel_registry(const tunnel_registry&) = delete;
    tunnel_registry& operator=(const tunnel_registry&) = delete;

    // tunnel_host: forgets the tunnel (which destroys its pair) unless a newer tunnel
    // has taken over its flag.
    void noticeStopped(const std::string& key, const std::string& connflag) override;
    bool lingerStarted(const std::shared_ptr<local_relay_connection>& conn) override;
    void lingerEnded(const local_relay_connection* conn) override;
    client_stats& counters() override { return stats; }

    // Enters pair under connflag before its tunnel starts (a tunnel that ends at once
    // must find its entry to erase). Returns the pair it replaces, or null: the caller
    // lets it go outside the lock.
    std::shared_ptr<local_relay_pair> add(const std::string& connflag,
                                          std::shared_ptr<local_relay_pair> pair);
    // Takes the tunnel under connflag out of the table without ending it (the
    // hand-over freezes it); null when there is none.
    std::shared_ptr<local_relay_pair> take(const std::string& connflag);
    std::size_t tunnelCount();
    std::size_t lingeringCount();

    // What a tunnel made now is made with; never null.
    std::shared_ptr<const tunnel_settings> settings();
    // Replaces the settings with a changed copy (tunnels already made keep theirs).
    void changeSettings(const std::function<void(tunnel_settings&)>& change);
    // Relay host names resolved lately, shared by every tunnel.
    relay_name_cache& relayNames() { return names; }

    // Visits every running tunnel (by flag), then every lingering socket (its key,
    // the start of its lingering close, the socket), all under the lock: the visitors
    // see one instant of the table, must not call back in, and must not let the last
    // reference to a connection go.
    typedef std::function<void(const std::string& connflag, const local_relay_pair& pair)>
        tunnel_visitor;
    typedef std::function<void(const std::string& key, clock::time_point since,
                               const std::weak_ptr<local_relay_connection>& conn)>
        lingerer_visitor;
    void walk(const tunnel_visitor& tunnel, const lingerer_visitor& lingerer);

    // The owner's end: no lingering close starts from now; every tunnel and
    // lingering socket is handed back for the caller to close.
    struct remains {
        std::map<std::string, std::shared_ptr<local_relay_pair>> pairs;
        std::map<const local_relay_connection*, std::weak_ptr<local_relay_connection>> lingering;
    };
    remains close();

private:
    struct lingerer {
        std::weak_ptr<local_relay_connection> conn;
        std::string key;
        clock::time_point since;
    };

    client_stats& stats;
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<local_relay_pair>> pairs;
    std::map<const local_relay_connection*, lingerer> lingering;
    // Set by close().
    bool closing = false;
    // Never null. Its TLS context is made only when TLS is on: with TLS off the TLS
    // library is never initialised.
    std::shared_ptr<const tunnel_settings> current;
    relay_name_cache names;
    // Follows the tunnel count to give memory back after a burst; the timer waits for
    // the burst's last connections.
    burst_trim trimmer;
    boost::asio::steady_timer trimTimer;
};
