#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "tunnel/tunnel_registry.h"
#include "tunnel/tunnel_settings.h"
#include "stats/client_stats.h"
#include "pump/burst_trim.h"
#include "net/io_service_pool.h"
#include "tunnel/local_relay_connection.h"
#include "relay/relay_timings.h"
#include "base/singleton.h"
#include "proxy/proxy_settings.h"
#include "relay/relay_name_cache.h"
#include "tls/tls_client_context.h"
#include "tunnel/tunnel_gauge.h"
#include "tunnel/relay_guard.h"
#include "tunnel/frozen_tunnel.h"
#include "tunnel/supervisor_ports.h"

class local_relay_pair;

// Where the connections accepted on one listening port are carried to.
struct LocalTarget {
    std::string localip;
    std::int32_t localport;
};

// What the accept handler is told of one accepted connection: enough to ask the
// gate for its flag. A copy, taken on the accepting thread.
struct LocalAccepted {
    // The connection's transaction id.
    std::string key;
    // The user the port was opened for.
    std::string user;
    // Where the port's connections go, as it was at the accept.
    LocalTarget target;
};

// One listening port (local_relay_mgr's own record).
struct LocalListenStru;
typedef std::shared_ptr<LocalListenStru> LocalListenStruPtr;

// The local side of all tunnels: the ports the gate has told the client to listen
// on and the acceptance of local connections on them; the tunnels made for them are
// kept in its tunnel_registry, which is the host each tunnel is handed.
//
// Threading: startListen, stopListen and noticeStartRemote run on the gate link's
// thread; handleAccept and the accept callback (with dialEarly) on each of the contexts that watch
// the port (up to one less than the CPUs, at most the pool), and the context that
// accepted a connection is also the one of its tunnel. mutex guards listeners,
// awaiting, closing, draining, listenip and acceptContexts; it is never held while a port is being
// bound, nor while a pair or connection is destroyed, nor together with the
// registry's lock. The open-port gauge of client_stats is set under it, so it follows
// the table exactly (lock order: mutex, then the stats' listener lock). callbackMutex
// guards acceptcb and callbacksRunning, the number of accept callbacks running
// outside the lock; setAcceptCallback waits on callbackIdle until that number is
// zero, so the owner of a removed callback can go. guard (where relay sides may
// connect) guards itself; its own-port test takes mutex, never under the guard's lock.
// The hand-over's calls
// (settleForHandover, freezeForHandover, adoptListen, resumeTunnel) run on the main
// thread; mutex also guards unclaimed, claimWindowStarted, claimTimer, handingOver and
// startsRunning, and the freeze waits on startsIdle for the noticeStartRemote calls in
// progress before it stops the pool's threads.
class local_relay_mgr : public Singleton<local_relay_mgr> {
public:
    // The accept handler: called on the accepting thread for every new local
    // connection, with what the gate is to be asked for it.
    typedef std::function<void(const LocalAccepted&, const ConnectionPtr&)> AcceptCallback;

    local_relay_mgr();
    virtual ~local_relay_mgr();

    // Listens on listenport (at the listen address) for connections to be carried to
    // localip:localport; true when the port is listening, newly or already. A close of
    // the same port just before is complete by then, so the port can be bound again at
    // once. relayip and relayport are unused, kept in the signature the mapping code calls.
    bool startListen(int listenport, const std::string& user, const std::string& relayip,
                     const int& relayport, const std::string& localip, const int& localport);
    // Stops accepting on listenport; tunnels already running go on.
    void stopListen(int listenport, const std::string& user);
    // Stops accepting on every port (user names the cause in the log); tunnels already
    // running go on. Returns the number of ports closed.
    std::size_t stopAllListening(const std::string& user);
    // As stopAllListening, but an inherited port that no gate has claimed yet stays:
    // it accepts nothing until an order claims it, so no gate's accepts reach another
    // gate, and its queue waits for whichever gate the client logs in to next.
    std::size_t stopOrderedListening(const std::string& user);
    // The gate granted conn (accepted on a port of user) the flag connflag: builds and
    // starts its tunnel, unless the relay endpoint is a local address at one of this
    // client's listening ports (the tunnel would feed itself), or a numeric address
    // outside relay_allow: then conn is closed. A relay by name is checked the same
    // way by its relay side, after the lookup (relay_guard).
    void noticeStartRemote(const std::string& connflag,
                           const std::string& relayip, const int& relayport,
                           const ConnectionPtr& conn);
    // relay_early_dial, on conn's thread at its accept, before its flag call goes out:
    // starts conn's relay side dialing relayip:relayport now, when the setting is on and
    // every check a relay connect must pass allows it (else the dial waits for the
    // flag, and the granted tunnel meets the checks as ever). True when it dials.
    bool dialEarly(const ConnectionPtr& conn, const std::string& relayip, int relayport);
    // The gate granted conn no tunnel (why: "refused", "failed"): conn is closed, on
    // its own thread when it dialed early (its early relay side unused), else at once
    // on this one.
    void closeUngranted(const ConnectionPtr& conn, const char* why);
    // TLS for the relay connections of tunnels made from now on (the relay_tls
    // settings); null: plain TCP, the default. An unusable context is still used: its
    // tunnels then fail their handshake, never fall back to plain.
    void useTls(std::shared_ptr<const tls_client_context> tls);
    // The proxy the relay connections of tunnels made from now on go through (the
    // relay_proxy setting); none, the default: directly.
    void useProxy(const proxy_settings& proxy);
    // Where the relay connections of tunnels made from now on may go (the relay_allow
    // setting); empty, the default: anywhere but this client's own ports.
    void useRelayAllow(const endpoint_allow_list& allow);
    // A login succeeded: a relay endpoint refused again is logged again.
    void newLogin() { guard.newLogin(); }
    // Relay host names resolved lately, shared by every tunnel.
    relay_name_cache& relayNames() { return registry.relayNames(); }
    // The running tunnels and lingering sockets, and what tunnels are made with.
    tunnel_registry& tunnels() { return registry; }

    // Installs the accept handler; may be called while ports are accepting. Returns
    // once no call of a previous handler is running any more; so it must not be
    // called from within the handler.
    void setAcceptCallback(AcceptCallback cb);
    // The numeric IPv4 or IPv6 address ports are opened on from now on; empty: every
    // IPv4 address. An address that is not numeric makes startListen fail.
    void setListenAddress(const std::string& ip);
    // Ports opened from now on accept on as many contexts as `cpus` usable CPUs call
    // for (accept_spread); 0: the CPUs this process may run on, read at construction
    // too. Tests give a count so that their verdict does not depend on the machine.
    void setCpuCount(std::size_t cpus);
    // Time limits for connections made from now on (tests shorten them).
    void setTimings(const relay_timings& t);
    // Whether tunnels made from now on splice their data phase (the relay_splice
    // setting; on by default, off = every byte through a buffer).
    void setSplice(bool on);
    // Whether connections accepted from now on dial the relay while the gate answers
    // their flag call (relay_early_dial; off by default).
    void setEarlyDial(bool on);
    // What a tunnel made now is made with: the settings above.
    std::shared_ptr<const tunnel_settings> tunnelSettings() { return registry.settings(); }
    // The pool's next context in rotation, for a new connection.
    IOService& nextIOService() { return iopool.getIOService(); }

    // Local sockets in their lingering close after their tunnel has ended (the
    // manager's end closes them at once).
    std::size_t lingeringCount() { return registry.lingeringCount(); }

    // Number of running tunnels, and whether a port has a listening record.
    std::size_t pairCount() { return registry.tunnelCount(); }
    bool isListening(int listenport);

    // The gate refused a flag for conn: counted on the port it was accepted on.
    void refused(const ConnectionPtr& conn);
    // Planned maintenance: stops accepting on every port and refuses every port the
    // gate opens from now on; running tunnels go on. Returns the ports closed now.
    std::size_t drain();

    // What `client status` shows of the ports, tunnels and lingering sockets, taken
    // under the lock (the tunnels' figures from their gauges).
    struct view {
        struct port {
            int listenport = 0;
            LocalTarget target;
            std::size_t tunnelsOpen = 0;
            std::uint64_t accepted = 0;
            std::uint64_t refused = 0;
        };
        struct tunnel {
            std::string key;
            int listenport = 0;
            std::string relay;
            std::chrono::steady_clock::duration age{};
            std::uint64_t toRelay = 0;
            std::uint64_t fromRelay = 0;
            std::string path;
        };
        struct lingerer {
            std::string key;
            std::chrono::steady_clock::duration age{};
        };
        std::vector<port> ports;         // by port number
        std::vector<tunnel> tunnels;     // longest-lived first
        std::vector<lingerer> lingering;  // longest first
        // Accepted connections whose flag the gate has not yet answered: tunnels in
        // the making, which a drain waits for too.
        std::size_t awaitingFlag = 0;
        bool draining = false;
    };
    view snapshot();

    // ---- the hand-over to the next instance (tunnel_handover) -------------------------
    // The stop, on the main thread after the main loop: every port stops accepting and
    // the pool's threads end; every tunnel that can be carried (plain, in its data
    // phase, neither side ending) is frozen and taken out of the table. Ports by number,
    // tunnels longest-lived first. What stays (TLS and unfinished tunnels, lingering
    // sockets) ends at this object's end as at any stop; so does a frozen tunnel or
    // port that is let go without being handed over (a reset at both ends).
    // Within room descriptors: ports first, then tunnels (two sockets and a pipe per
    // direction that holds bytes) while they fit; a tunnel that does not fit stays, and
    // is counted in leftOut.
    struct frozen {
        std::vector<frozen_port> ports;
        std::vector<frozen_tunnel> tunnels;
        std::size_t notCarried = 0;
        std::size_t leftOut = 0;
    };
    frozen freezeForHandover(std::size_t room);
    // Before the freeze, while the pool and the gate link still run: every port stops
    // accepting (its queue keeps what connects from now on, for the next instance),
    // and the connections already accepted get up to `limit` to become tunnels in their
    // data phase, which can be carried (their flag from the gate, the relay's
    // handshake). Returns how many were still waiting or setting up at the limit: they
    // end at the stop, as at any stop. Main thread.
    std::size_t settleForHandover(std::chrono::milliseconds limit);
    // The start: adopts fd, a listening socket inherited for listenport, for
    // connections to target of user (checked: a listening TCP socket bound to
    // listenport; otherwise false with the reason, and fd is the caller's still). Its
    // connections wait in the socket's queue until a listen order for the port claims it
    // (the gate's flags need the login); an order adopts it without binding again.
    bool adoptListen(int fd, int listenport, const std::string& user, const LocalTarget& target,
                     std::string& error);
    // The start: the tunnel t runs again from where it was frozen (checked: two
    // connected TCP sockets, pipes that are pipes; otherwise false with the reason, and
    // t still holds its descriptors). It is in the table and the gauges as any tunnel.
    bool resumeTunnel(frozen_tunnel& t, std::string& error);
    // The login is done: an adopted port that no listen order claims within window is
    // closed, as a closed mapping is. Called at every login; only the first counts.
    void loggedIn(std::chrono::milliseconds window = std::chrono::seconds(30));
    // Adopted ports not yet claimed by a listen order.
    std::size_t unclaimedCount();

private:
    // Drops the entries of awaiting whose connection has ended; under mutex.
    void sweepAwaiting();
    // The accept loop of one of the port's contexts (watch: its place in the port's
    // acceptors).
    void startAccept(LocalListenStruPtr listener, std::size_t watch);
    void handleAccept(LocalListenStruPtr listener, std::size_t watch,
                      const boost::system::error_code& ec);
    // Hands one accepted connection to the accept callback.
    void accepted(const LocalListenStruPtr& listener, const ConnectionPtr& conn);
    // After an accept error: wait a little, then accept again.
    void pauseAccepting(const LocalListenStruPtr& listener, std::size_t watch,
                        const boost::system::error_code& ec);
    void endPause(LocalListenStruPtr listener, std::size_t watch,
                  const boost::system::error_code& ec);
    // One accept loop's end after a close; the port's last logs it.
    void endAccepting(const LocalListenStruPtr& listener);
    // Stops a port listening at once, on every context; each of its acceptors closes
    // on its own context.
    void closeListener(const LocalListenStruPtr& listener);
    // Whether ip:port would reach one of this client's listening ports.
    bool isOwnPort(const std::string& ip, int port);
    bool isOwnPort(const boost::asio::ip::address& address, int port);
    // Whether a relay connect to ip:port must not be made: every check that runs
    // before one (the early dial and the granted tunnel both ask).
    bool relayRefused(const std::string& ip, int port);
    // Whether relay_allow refuses the numeric endpoint ip:port (a name: not here).
    bool notAllowed(const tunnel_settings& settings, const std::string& ip, int port);
    // The claim window's end: closes the adopted ports still unclaimed.
    void closeUnclaimed(const boost::system::error_code& ec);

    // First, so that the counters outlive the threads and tunnels that count into them.
    client_stats& stats;
    // Before the registry, whose tunnels' settings point to it.
    relay_guard guard;
    IOServicePool iopool;
    // Before the listeners: its trim timer lives on a context of the pool.
    tunnel_registry registry;
    std::mutex mutex;
    std::map<int, LocalListenStruPtr> listeners;
    // Accepted connections not yet given a tunnel (noticeStartRemote takes them out);
    // those that ended meanwhile expire, and are swept once the table has doubled
    // since the last sweep, so it stays bounded by the connections really waiting.
    std::map<const local_relay_connection*, std::weak_ptr<local_relay_connection>> awaiting;
    std::size_t sweepAwaitingAt = 64;
    // Set once the destructor has begun: no accepted connection is awaited any more.
    bool closing = false;
    // Set by drain(): no port opens again.
    bool draining = false;
    std::string listenip;
    // The number of contexts a port opened now accepts on.
    std::size_t acceptContexts;
    std::mutex callbackMutex;
    std::condition_variable callbackIdle;
    AcceptCallback acceptcb;
    int callbacksRunning;
    // Adopted ports no listen order has claimed yet (under mutex), and the timer of
    // the claim window (its own context; armed once, by the first loggedIn).
    std::map<int, LocalListenStruPtr> unclaimed;
    // Under --start: the supervisor keeps a copy of every open port.
    supervisor_ports supervised;
    // Set by freezeForHandover: no tunnel starts from now on. startsRunning counts the
    // noticeStartRemote calls past that check, which the freeze waits out on
    // startsIdle, so that no tunnel is half made while the table is walked.
    bool handingOver = false;
    int startsRunning = 0;
    std::condition_variable startsIdle;
    std::unique_ptr<boost::asio::steady_timer> claimTimer;
    bool claimWindowStarted = false;
};
