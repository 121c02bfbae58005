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
// thread; handleAccept and the accept callback (with dialEarly) on the listener's
// context, which is also the context of every connection it accepts (and of their
// tunnels). mutex
// guards listeners, awaiting, closing, draining and listenip; it is never held while a port is being
// bound, nor while a pair or connection is destroyed, nor together with the
// registry's lock. The open-port gauge of client_stats is set under it, so it follows
// the table exactly (lock order: mutex, then the stats' listener lock). callbackMutex
// guards acceptcb and callbacksRunning, the number of accept callbacks running
// outside the lock; setAcceptCallback waits on callbackIdle until that number is
// zero, so the owner of a removed callback can go.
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
    // The gate granted conn (accepted on a port of user) the flag connflag: builds and
    // starts its tunnel, unless the relay endpoint is a local address at one of this
    // client's listening ports (the tunnel would feed itself): then conn is closed.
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

private:
    // Drops the entries of awaiting whose connection has ended; under mutex.
    void sweepAwaiting();
    void startAccept(LocalListenStruPtr listener);
    void handleAccept(LocalListenStruPtr listener, const boost::system::error_code& ec);
    // Hands one accepted connection to the accept callback.
    void accepted(const LocalListenStruPtr& listener, const ConnectionPtr& conn);
    // After an accept error: wait a little, then accept again.
    void pauseAccepting(const LocalListenStruPtr& listener, const boost::system::error_code& ec);
    void endPause(LocalListenStruPtr listener, const boost::system::error_code& ec);
    // The accept loop's end after a close.
    void endAccepting(const LocalListenStruPtr& listener);
    // Stops a port listening at once; its acceptor closes on its own context.
    void closeListener(const LocalListenStruPtr& listener);
    // Whether ip:port would reach one of this client's listening ports.
    bool isOwnPort(const std::string& ip, int port);
    // Whether a relay connect to ip:port must not be made: every check that runs
    // before one (the early dial and the granted tunnel both ask).
    bool relayRefused(const std::string& ip, int port);

    // First, so that the counters outlive the threads and tunnels that count into them.
    client_stats& stats;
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
    std::mutex callbackMutex;
    std::condition_variable callbackIdle;
    AcceptCallback acceptcb;
    int callbacksRunning;
};
