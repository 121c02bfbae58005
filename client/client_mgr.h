#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/thread/shared_mutex.hpp>

#include "rpc/RPCInvokerBase.h"
#include "stats/client_stats.h"
#include "gate_client_service.h"
#include "gate_settings.h"
#include "tunnel/local_relay_mgr.h"
#include "rpc/rpc_timings.h"
#include "base/singleton.h"
#include "proxy/proxy_settings.h"
#include "tls/tls_settings.h"

class client_config;
class metrics_server;
class stats_reporter;

// What the gate client is given besides the gate's address: the operator's optional
// settings, and a stats interval that tests shorten.
struct client_mgr_options {
    // Address the mapped ports are bound to; empty: every IPv4 address.
    std::string listen_ip;
    // host:port of the metrics endpoint; empty: no endpoint.
    std::string metrics_listen;
    // Period of the "stats|" log line.
    std::chrono::milliseconds stats_interval{std::chrono::minutes(5)};
    // The tunnels' data phase splices where it can; false: always through buffers.
    bool relay_splice = true;
    // An accepted connection dials the relay while the gate answers its flag call.
    bool relay_early_dial = false;
    // TLS on the gate link; off: plain, as without the settings.
    tls_settings gate_tls;
    // TLS on the relay connections; off: plain, as without the settings.
    tls_settings relay_tls;
    // The proxies the gate link and the relay connections go through; none: directly.
    proxy_settings gate_proxy;
    proxy_settings relay_proxy;
};

// The process's manager of the gate link: logs in with the user name and the MD5 of
// the password, logs in again after every reconnect, shows the gate's forced logouts
// and pushed messages, opens and closes local ports on the gate's orders, and asks
// the gate for a connection flag for every local connection accepted on them.
//
// Threading: the first NoticeLogin and stop() run on the main thread; OnAccpted runs
// on the listener manager's threads; every other handler runs on the gate link's
// thread. The results of the last successful login (username, password, relayip,
// relayport) and the reason of a forced logout (forcedOut) are written under the
// exclusive side of loginMutex and read under its shared side (logoutReason() on
// the main thread); exitStatus is atomic; the counters in client_stats are the
// process's own (atomic); nothing else is shared. apply() runs on the main thread, as
// do the constructor and the destructor, and it alone uses `running`, `gate`, the TLS
// files' fingerprints and `metrics`; what it changes reaches the other threads through
// the invoker's retarget() and the listener manager's useTls(), which guard their own
// state. The status record `view` is written on the gate link's thread and read by
// gateView() on any, under viewMutex. gateip and gateport are set at construction
// and only read after. OnRelinked and `givenUp` are the gate link's thread's.
class client_mgr : public Singleton<client_mgr> {
public:
    // Exit statuses of a worker whose first login failed: the gate refused the
    // credentials (a restart would only be refused again), or the gate was not reached,
    // did not answer, or refused for now (a later restart may succeed).
    static constexpr int kExitCredentialsRefused = 2;
    static constexpr int kExitGateUnreached = 3;

    // Reads the gate address and the options from client_config and starts connecting.
    client_mgr();
    // The same with an explicit gate, link timings and options (tests).
    client_mgr(const std::string& gateip, int gateport, const RPCTimings& timings,
               const client_mgr_options& options = client_mgr_options());
    virtual ~client_mgr();

    // The options a configuration asks for.
    static client_mgr_options configured(const client_config& config);

    // Sends one login request on the current link; true once it is handed to the link.
    bool NoticeLogin(bool isfirst, const std::string& user, const std::string& pwd,
                     const RPCConnectionPtr& conn);
    // Completion of a login call; link is the connection the call went on.
    void OnLoginResp(bool firsttime, const std::string& user, const std::string& pwd,
                     const RPCConnectionPtr& conn, const RPCConnectionWeakPtr& link,
                     eReason reason, ProtoMsgPtr msg);
    // The link came up (again): log in with the stored credentials, if any.
    void OnConnected(const RPCConnectionPtr& conn);
    // The link was lost; the invoker reconnects unless stopped.
    void OnDisconnected(const RPCConnectionPtr& conn);
    // The gate forces this client off: no further reconnects.
    void OnLogoutNotice(const RPCConnectionPtr& conn, ProtoMsgPtr msg, ReplyFunc reply);
    // A text from the gate for the user.
    void OnPushMessage(const RPCConnectionPtr& conn, ProtoMsgPtr msg, ReplyFunc reply);
    // The gate's order to open (opttype 1) or close (0) a local port mapping.
    void OnListenRequestMessage(const RPCConnectionPtr& conn, ProtoMsgPtr msg, ReplyFunc reply);
    // A local connection was accepted on a mapped port: ask the gate for its flag.
    void OnAccpted(const LocalAccepted& accepted, const ConnectionPtr& local);
    // The gate's answer for one connection accepted on a port of user.
    void OnStartConnResp(const std::string& user, const ConnectionPtr& local, eReason reason,
                         ProtoMsgPtr msg);
    // Stops the gate link for good.
    void stop();

    // A reload: applies the settings that differ from the running ones (the relay's
    // TLS, the metrics endpoint, the gate's address, port and TLS, where the link is
    // re-established only when these changed) and rebuilds a TLS context whose files
    // changed on disk. Running tunnels are not touched; open ports only when the gate
    // is another one (gate_settings::sameGate): they are closed, and the new gate
    // opens what it orders. A first login still on its way goes on to the new link.
    // Returns the names of what changed, and in needsRestart those of settings it
    // does not apply.
    std::vector<std::string> apply(const client_mgr_options& options, const gate_settings& gate,
                                   std::vector<std::string>& needsRestart);

    // True once the first login has failed; the entry point then ends the process
    // with status (kExitCredentialsRefused or kExitGateUnreached).
    bool exitRequested(int& status) const;
    // Why the gate forced this client out ("forced out by the gate: <description>"),
    // or empty while it has not.
    std::string logoutReason() const;

    // What `client status` shows of the gate link.
    struct gate_view {
        std::string gate;     // the gate of the last link that came up, host:port
        std::string address;  // where that link's TCP connection went (gate or proxy)
        std::string proxy;    // redacted; empty: directly
        bool tls = false;
        bool resumed = false;
        std::string user;     // the logged-in user; empty before the first login
        bool up = false;
        std::chrono::system_clock::time_point upSince;
        std::string lastError;  // empty: none yet
        std::chrono::system_clock::time_point lastErrorAt;
    };
    gate_view gateView() const;

    // The current gate connection (tests).
    RPCConnectionPtr getConnection() const { return invoker.getConnection(); }

private:
    void init(const client_mgr_options& options);
    // Opens the metrics endpoint on io; a failure is logged and leaves it off.
    void startMetrics(IOService& io, const std::string& listen);
    // The gate link was given up for a retarget (link thread): the first login, if it
    // was waiting on it, is sent again on the next link; with otherGate the ports the
    // old gate opened are closed.
    void OnRelinked(bool otherGate, const RPCConnectionPtr& old);
    // Why a login call that got no answer failed: the link's own cause when it has one
    // (the connect error, the TLS reason), else what the call's result tells.
    static std::string unreachedCause(eReason reason, const RPCConnectionPtr& link);
    // A failed connect attempt of the link: its cause goes into the status.
    void OnConnectFailed(const RPCConnectionPtr& conn);
    // Records the last error of the gate link, with the time it happened.
    void noteError(const std::string& error);
    // How far a first login with that cause came, as the words after "the gate
    // <address>": "was not reached", "answered, but TLS failed", or "was reached, but
    // did not answer the login".
    static const char* unreachedWhat(const std::string& cause);
    // The relay of the last successful login (and its user name), read under the lock.
    void relayEndpoint(std::string& ip, int& port, std::string* user = nullptr) const;

    // First, so that it outlives every member that counts into it.
    client_stats& stats;
    // Main thread only (see Threading): what the running objects were made from.
    client_mgr_options running;
    gate_settings gate;
    std::string gateTlsFiles;
    std::string relayTlsFiles;
    // Gate link's thread only: whether a link has been up before (the next is a reconnect),
    // and the links a retarget gave up whose calls may still complete.
    bool linkWasUp;
    std::vector<RPCConnectionWeakPtr> givenUp;
    mutable boost::shared_mutex loginMutex;
    std::string username;
    std::string password;  // kept only to log in again; never logged or printed
    std::string relayip;
    int relayport;
    std::string forcedOut;  // logoutReason(), under loginMutex
    std::atomic<int> exitStatus;
    // gateView()'s record: written on the gate link's thread, read on the control
    // socket's, under viewMutex.
    mutable std::mutex viewMutex;
    gate_view view;
    // The gate's address at construction, for the texts of a failed first login whose
    // link never started (the link's own peer is named otherwise).
    const std::string gateip;
    const int gateport;
    std::shared_ptr<stats_reporter> reporter;
    // Null unless a metrics endpoint is configured and listening.
    std::shared_ptr<metrics_server> metrics;
    // Last, so that it is destroyed first: its destructor joins the link thread, whose
    // handlers use the members above.
    RPCInvokerBase<GateClientService> invoker;
};
