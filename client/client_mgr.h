#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/thread/shared_mutex.hpp>

#include "rpc/RPCInvokerBase.h"
#include "stats/client_stats.h"
#include "gate_client_service.h"
#include "gatemessage.pb.h"
#include "gate_rotation.h"
#include "gate_settings.h"
#include "tunnel/local_relay_mgr.h"
#include "rpc/rpc_timings.h"
#include "base/singleton.h"
#include "net/endpoint_allow_list.h"
#include "proxy/proxy_settings.h"
#include "tls/tls_settings.h"

class client_config;
namespace GateMessage {
class LoginResponse;
}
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
    // Where the gate may send tunnels; empty: anywhere but this client's own ports.
    endpoint_allow_list relay_allow;
    // The gates tried after the first, in order (gate_fallback); none: that one only.
    std::vector<gate_endpoint> gate_fallback;
    // While on a fallback, how often the first gate is tried again.
    std::chrono::milliseconds primary_probe{std::chrono::minutes(5)};
    // The gate link's reconnect back-off and dead-link bound (seconds); a reload that
    // changes them asks for a restart.
    bool reconnect_backoff = false;
    int gate_dead_after = 20;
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
// and only read after. OnRelinked and `givenUp` are the gate link's thread's, as are
// the gates' rotation, the first login waiting for the next gate, and the try of the
// first gate (`probe`, its timer); the destructor alone touches the timer from the
// main thread, after the link thread has let go of it.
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
    // TLS, the metrics endpoint, the gate's address, port, fallback gates and TLS,
    // where the link is re-established, on the first gate, only when these changed)
    // and rebuilds a TLS context whose files changed on disk. Running tunnels are not
    // touched; open ports only when the gate is another one (gate_settings::sameGate,
    // or the client was on a fallback): they are closed, and the new gate opens what
    // it orders. A first login still on its way goes on to the new link.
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
        // With fallback gates: every gate, host:port, the first one first, and the one
        // in use among them; empty: one gate only.
        std::vector<std::string> gates;
        std::size_t gateIndex = 0;
    };
    gate_view gateView() const;

    // The current gate connection (tests).
    RPCConnectionPtr getConnection() const { return invoker.getConnection(); }

private:
    void init(const client_mgr_options& options);
    // A login request for user (the password's MD5), logged as the login's start.
    static GateMessage::LoginRequest loginRequest(bool isfirst, const std::string& user,
                                                  const std::string& pwd);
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
    // Why a first login failed, and what the terminal and standard error are told when
    // the process ends for it.
    struct first_failure {
        std::string user;
        std::string failure;  // the gate's description, or "login failed, neterror."
        bool refused = false;  // answered with a refusal (else not answered)
        unsigned retsult = 0;
        std::string cause;    // unreached only
        const char* what = "";
        std::string ip;
        int port = 0;
    };
    // The first login failed for good: the link stops and the main thread ends the process.
    void endAfterFirstLogin(const first_failure& f);
    // A failed connect or a lost link of conn, for the gates' rotation (link thread).
    void countFailure(const RPCConnectionPtr& conn);
    // The rotation moved on from `from`: the link goes to its current gate at once, or,
    // with endLater, that link ends and the next attempt after the reconnect delay
    // goes there.
    void moveToCurrentGate(const std::string& from, const char* why,
                           const RPCConnectionPtr& endLater = RPCConnectionPtr());
    // The old gate's link was given up for the next gate: its ports are closed.
    void OnMoved(const std::string& from, const RPCConnectionPtr& old);
    // A successful login's answer: credentials and relay stored, the texts shown.
    void loginAccepted(bool firsttime, const std::string& user, const std::string& pwd,
                       const GateMessage::LoginResponse& resp);
    // Records the link that came up in the status.
    void noteLinkUp(const RPCConnectionPtr& conn);
    // The try of the first gate while on a fallback: its timer, the link beside the
    // current one, its login, and its end.
    void armProbe();
    void OnProbeTimer(const boost::system::error_code& ec);
    void OnProbeConnected(bool firstAttempt, bool connected, const RPCConnectionPtr& conn);
    void OnProbeLost(const RPCConnectionPtr& conn);
    void OnProbeLoginResp(const RPCConnectionWeakPtr& link, eReason reason, ProtoMsgPtr msg);
    void probeEnded(const std::string& why);
    // Stops the try of the first gate, if one is under way.
    void dropProbe();
    // The gate in use, for the counters and the status.
    void showGate();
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
    // Gate link's thread only (see Threading).
    gate_rotation rotation;
    std::chrono::milliseconds primaryProbe;
    bool firstPending;
    std::string firstUser;
    std::string firstPwd;  // as password
    first_failure firstFailure;
    RPCConnectionWeakPtr uncounted;  // a link refused for now: its end is no failure
    RPCConnectionPtr probe;
    bool probeArmed;
    bool closing;
    // Last, so that it is destroyed first: its destructor joins the link thread, whose
    // handlers use the members above.
    RPCInvokerBase<GateClientService> invoker;
    // On the link thread's context, so destroyed before it.
    boost::asio::steady_timer probeTimer;
};
