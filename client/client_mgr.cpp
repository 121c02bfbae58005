#include "client_mgr.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include <boost/bind/bind.hpp>

#include "client_config.h"
#include "gatemessage.pb.h"
#include "log/loghelper.h"
#include "metrics_server.h"
#include "stats_reporter.h"
#include "log/terminal_writer.h"
#include "tls/tls_client_context.h"
#include "process/util.h"

using boost::placeholders::_1;
using boost::placeholders::_2;
using boost::placeholders::_3;

namespace {

const unsigned kClientType = 2;
const int kLoginTimeoutSec = 20;
const int kStartConnTimeoutSec = 20;
// Re-login refusals in this range mean the stored credentials are no longer accepted.
const unsigned kCredentialRefusalFirst = 1;
const unsigned kCredentialRefusalLast = 49;

// A first login refused with a code of this range names credentials the gate does not
// accept; a higher code is a refusal for now (the gate's own state), retried like an
// unreachable gate.
int firstLoginRefusalStatus(unsigned ret) {
    return ret >= kCredentialRefusalFirst && ret <= kCredentialRefusalLast
               ? client_mgr::kExitCredentialsRefused
               : client_mgr::kExitGateUnreached;
}

client_mgr_options optionsOf(const client_config& config) {
    client_mgr_options options;
    options.listen_ip = config.listen_ip;
    options.metrics_listen = config.metrics_listen;
    options.relay_splice = config.relay_splice != 0;
    options.relay_early_dial = config.relay_early_dial != 0;
    options.gate_tls = config.gate_tls;
    options.relay_tls = config.relay_tls;
    options.gate_proxy = config.gate_proxy;
    options.relay_proxy = config.relay_proxy;
    options.relay_allow = config.relay_allow;
    options.gate_fallback = config.gate_fallback;
    options.reconnect_backoff = config.reconnect_backoff != 0;
    options.gate_dead_after = config.gate_dead_after;
    return options;
}

// The product's link timings, with what the options change of them.
RPCTimings gateTimings(const client_mgr_options& options) {
    RPCTimings timings;
    timings.reconnectBackoff = options.reconnect_backoff;
    timings.gateDeadAfterSec = options.gate_dead_after;
    return timings;
}

// The TLS context of one link ("gate" or "relay"). An unusable one is still returned
// and installed, its error logged: the link then fails every handshake (logged)
// instead of falling back to plain.
std::shared_ptr<const tls_client_context> linkTls(const char* link, const tls_settings& settings) {
    std::string error;
    std::shared_ptr<const tls_client_context> tls = tls_client_context::make(settings, error);
    if (!error.empty()) {
        LOG_STMT(Error, "") << link << "_tls|" << loghelper::kv("error", error)
                            << loghelper::kv("msg", std::string("TLS settings of the ") + link +
                                                        " link cannot be used");
    }
    return tls;
}

// A fingerprint of the contents of one link's TLS files, so that a file rotated in
// place is noticed; empty with TLS off. Never logged: the key is among them.
std::string tlsFiles(const tls_settings& settings) {
    if (!settings.enabled) return std::string();
    std::string all;
    for (const std::string* path : {&settings.ca_file, &settings.cert_file, &settings.key_file}) {
        if (path->empty()) continue;
        std::ifstream in(*path, std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        all += util::getmd5(*path) + util::getmd5(content.str());
    }
    return util::getmd5(all);
}

std::shared_ptr<const tls_client_context> contextFor(const char* link, const tls_settings& settings) {
    return settings.enabled ? linkTls(link, settings) : std::shared_ptr<const tls_client_context>();
}

}  // namespace

client_mgr_options client_mgr::configured(const client_config& config) { return optionsOf(config); }

client_mgr::client_mgr()
    : stats(Singleton<client_stats>::instance()),
      linkWasUp(false),
      relayport(0),
      exitStatus(-1),
      gateip(Singleton<client_config>::instance().gatesvrip),
      gateport(Singleton<client_config>::instance().gatesvrport),
      firstPending(false),
      probeArmed(false),
      closing(false),
      invoker(Singleton<client_config>::instance().gatesvrip,
              Singleton<client_config>::instance().gatesvrport, true,
              gateTimings(optionsOf(Singleton<client_config>::instance()))),
      probeTimer(invoker.context()) {
    gate = Singleton<client_config>::instance().gate();
    init(configured(Singleton<client_config>::instance()));
}

client_mgr::client_mgr(const std::string& gateip_, int gateport_, const RPCTimings& timings,
                       const client_mgr_options& options)
    : stats(Singleton<client_stats>::instance()),
      linkWasUp(false),
      relayport(0),
      exitStatus(-1),
      gateip(gateip_),
      gateport(gateport_),
      firstPending(false),
      probeArmed(false),
      closing(false),
      invoker(gateip_, gateport_, true, timings),
      probeTimer(invoker.context()) {
    gate.address = gateip_;
    gate.port = gateport_;
    gate.tls = options.gate_tls;
    gate.proxy = options.gate_proxy;
    gate.fallback = options.gate_fallback;
    init(options);
}

void client_mgr::init(const client_mgr_options& options) {
    running = options;
    // Before the link thread starts: afterwards the rotation is that thread's.
    primaryProbe = options.primary_probe;
    std::vector<gate_endpoint> gates{gate_endpoint{gate.address, gate.port}};
    gates.insert(gates.end(), gate.fallback.begin(), gate.fallback.end());
    rotation = gate_rotation(gates, primaryProbe);
    showGate();
    gateTlsFiles = tlsFiles(options.gate_tls);
    relayTlsFiles = tlsFiles(options.relay_tls);
    local_relay_mgr& relays = Singleton<local_relay_mgr>::instance();
    relays.setAcceptCallback(boost::bind(&client_mgr::OnAccpted, this, _1, _2));
    relays.setListenAddress(options.listen_ip);
    relays.setSplice(options.relay_splice);
    relays.setEarlyDial(options.relay_early_dial);
    if (options.relay_tls.enabled) relays.useTls(linkTls("relay", options.relay_tls));
    relays.useProxy(options.relay_proxy);
    relays.useRelayAllow(options.relay_allow);
    // The line is written on one of the listener manager's threads, which never block.
    reporter = std::make_shared<stats_reporter>(relays.nextIOService(), options.stats_interval);
    reporter->start();
    if (!options.metrics_listen.empty()) startMetrics(relays.nextIOService(), options.metrics_listen);
    stats.setLoginState(client_stats::LoginState::connecting);
    invoker.connectedCallback = boost::bind(&client_mgr::OnConnected, this, _1);
    invoker.disconnectedCallback = boost::bind(&client_mgr::OnDisconnected, this, _1);
    invoker.failedCallback = boost::bind(&client_mgr::OnConnectFailed, this, _1);
    invoker.registerEvent(gatecmd::NOTICE_LOGOUT,
                          boost::bind(&client_mgr::OnLogoutNotice, this, _1, _2, _3));
    invoker.registerEvent(gatecmd::PUSH_MESSAGE,
                          boost::bind(&client_mgr::OnPushMessage, this, _1, _2, _3));
    invoker.registerEvent(gatecmd::NOTICE_CLIENT_LISTEN,
                          boost::bind(&client_mgr::OnListenRequestMessage, this, _1, _2, _3));
    if (options.gate_tls.enabled) invoker.useTls(linkTls("gate", options.gate_tls));
    invoker.useProxy(options.gate_proxy);
    invoker.start();
}

void client_mgr::startMetrics(IOService& io, const std::string& listen) {
    // Scrapes share a context with tunnels; the endpoint's limits keep them short. A
    // scrape may still finish after this object is gone: the counters outlive it.
    client_stats& counters = stats;
    auto server = std::make_shared<metrics_server>(
        io, [&counters] { return counters.prometheusText(); });
    std::string error;
    if (!server->start(listen, error)) {
        // The client runs on without the endpoint: the stats line still has the figures.
        LOG_STMT(Error, "") << "metrics_server|" << loghelper::kv("listen", listen)
                            << loghelper::kv("err", error)
                            << loghelper::kv("msg", "metrics endpoint not started");
        return;
    }
    LOG_STMT(Info, "") << "metrics_server|" << loghelper::kv("listen", listen)
                       << loghelper::kv("msg", "ok");
    metrics = server;
}

client_mgr::~client_mgr() {
    // The probe's timer and link are the link thread's: let go of there, and waited
    // for (bounded), before the timer goes with this object.
    auto released = std::make_shared<std::promise<void>>();
    std::future<void> done = released->get_future();
    boost::asio::post(invoker.context(), [this, released] {
        closing = true;
        probeTimer.cancel();
        if (probe) probe->stop(REASON_CLOSED, false);
        probe.reset();
        released->set_value();
    });
    done.wait_for(std::chrono::seconds(5));
    reporter->stop();
    if (metrics) metrics->stop();
    // The listener manager outlives this object: its threads must not call back here.
    Singleton<local_relay_mgr>::instance().setAcceptCallback(nullptr);
}

GateMessage::LoginRequest client_mgr::loginRequest(bool isfirst, const std::string& user,
                                                  const std::string& pwd) {
    LOG_STMT(Info, "") << "NoticeLogin|" << loghelper::kv("isfirst", isfirst)
                       << loghelper::kv("msg", "start login");
    GateMessage::LoginRequest req;
    req.set_username(user);
    req.set_password(util::getmd5(pwd));
    req.set_clienttype(kClientType);
    return req;
}

bool client_mgr::NoticeLogin(bool isfirst, const std::string& user, const std::string& pwd,
                             const RPCConnectionPtr& conn) {
    const GateMessage::LoginRequest req = loginRequest(isfirst, user, pwd);

    // A re-login belongs to the link that just came up; the first login goes on the
    // current link, where it waits in the queue while the link is still connecting.
    RPCConnectionPtr link = conn ? conn : invoker.getConnection();
    CallResponseFunc done = boost::bind(&client_mgr::OnLoginResp, this, isfirst, user, pwd, conn,
                                        RPCConnectionWeakPtr(link), _1, _2);
    link->ASyncInvoke(req, gatecmd::LOGIN, done, nullptr, kLoginTimeoutSec);
    return true;
}

void client_mgr::OnLoginResp(bool firsttime, const std::string& user, const std::string& pwd,
                             const RPCConnectionPtr& conn, const RPCConnectionWeakPtr& link,
                             eReason reason, ProtoMsgPtr msg) {
    LOG_STMT(Info, "") << "OnLoginResp|" << loghelper::kv("firsttime", firsttime)
                       << loghelper::kv("result", static_cast<int>(reason));
    std::string failure = "login failed, neterror.";
    auto resp = std::dynamic_pointer_cast<GateMessage::LoginResponse>(msg);
    if (reason == REASON_OK && resp) {
        failure = resp->description();
        const unsigned ret = resp->retsult();
        if (ret == 0) {
            loginAccepted(firsttime, user, pwd, *resp);
            return;
        }
        if (!firsttime && ret >= kCredentialRefusalFirst && ret <= kCredentialRefusalLast) {
            LOG_STMT(Info, "") << "OnLoginResp|" << loghelper::kv("des", resp->description())
                               << loghelper::kv("msg", "username or pwd is wrong, exit");
            terminal_writer::print("username or pwd is wrong, exit.");
            stats.loginFailed();
            stats.setLoginState(client_stats::LoginState::stopped);
            dropProbe();
            invoker.stop();
            return;
        }
    }

    const RPCConnectionPtr tried = link.lock();
    if (firsttime && reason != REASON_OK && tried) {
        // A reload moved the gate while the first login waited: it is the new gate's
        // answer, or its failure, that decides.
        for (const RPCConnectionWeakPtr& old : givenUp) {
            if (old.lock() != tried) continue;
            LOG_STMT(Info, "") << "OnLoginResp|"
                               << loghelper::kv("msg", "the gate changed, first login sent again");
            NoticeLogin(true, user, pwd, nullptr);
            return;
        }
    }

    stats.loginFailed();
    noteError("login failed: " + failure);
    const bool answered = reason == REASON_OK && resp;
    const bool credentials = answered && resp->retsult() >= kCredentialRefusalFirst &&
                             resp->retsult() <= kCredentialRefusalLast;
    bool moved = false;
    std::string from;
    if (answered && !credentials && rotation.enabled() && tried) {
        // The gate refuses for now: the next one is asked at once, and the end of this
        // link is not counted against that one.
        uncounted = tried;
        from = rotation.current().text();
        moved = rotation.refused(std::chrono::steady_clock::now());
    }
    if (firsttime) {
        first_failure f;
        f.user = user;
        f.failure = failure;
        f.refused = answered;
        f.retsult = answered ? resp->retsult() : 0;
        // Read before the stop, which may replace the cause with its own.
        f.cause = answered ? std::string() : unreachedCause(reason, tried);
        f.what = answered ? "" : unreachedWhat(f.cause);
        // The gate this login went to: a reload may have changed it since the start.
        const bool started = tried && !tried->peerAddress().empty();
        f.ip = started ? tried->peerAddress() : gateip;
        f.port = started ? tried->peerPortNumber() : gateport;
        if (rotation.enabled() && !credentials && !rotation.exhausted()) {
            // Another gate may let the client in: the login waits for the next link.
            LOG_STMT(Info, "") << "OnLoginResp|" << loghelper::kv("des", failure)
                               << loghelper::kv("msg", "first login goes to the next link");
            firstPending = true;
            firstUser = user;
            firstPwd = pwd;
            firstFailure = f;
            if (moved) {
                moveToCurrentGate(from, "refused");
            } else if (tried && tried->connstate == base_connection::CONN_CONNECTED) {
                tried->stop(REASON_CLOSED, true);  // a failure of this gate, as any lost link
            }
            return;
        }
        endAfterFirstLogin(f);
        return;
    }
    if (moved) {
        // Every gate has refused or failed since the last login: going round them at
        // once would ask gates that refuse for now again and again without a pause.
        // The next one is asked after the reconnect delay, as after any lost link.
        moveToCurrentGate(from, "refused",
                          rotation.exhausted() && tried &&
                                  tried->connstate == base_connection::CONN_CONNECTED
                              ? tried
                              : RPCConnectionPtr());
        return;
    }
    // A re-login that failed on the network, timed out or was refused with 50 or more:
    // drop this link; the invoker reconnects and OnConnected tries again.
    if (conn) conn->stop(REASON_CLOSED, true);
}

void client_mgr::endAfterFirstLogin(const first_failure& f) {
    stats.setLoginState(client_stats::LoginState::stopped);
    dropProbe();
    invoker.stop();
    LOG_STMT(Error, "") << "login failed|" << loghelper::kv("user", f.user)
                        << loghelper::kv("des", f.failure);
    terminal_writer::print("login failed| msg=%s\n", f.failure);
    // The service manager shows standard error: the reason there, in one line.
    const int status = f.refused ? firstLoginRefusalStatus(f.retsult) : kExitGateUnreached;
    if (f.refused) {
        terminal_writer::errors().write(terminal_writer::format_escaped(
            "login refused by the gate (result %u): %s\n", f.retsult, f.failure));
    } else {
        terminal_writer::errors().write(terminal_writer::format_escaped(
            "login failed, the gate %s:%d %s: %s\n", f.ip, f.port, f.what, f.cause));
    }
    // The main thread ends the process; the link thread never blocks for it.
    exitStatus = status;
}

void client_mgr::loginAccepted(bool firsttime, const std::string& user, const std::string& pwd,
                               const GateMessage::LoginResponse& resp) {
    {
        std::unique_lock<boost::shared_mutex> lock(loginMutex);
        username = user;
        password = pwd;
        relayip = resp.relayip();
        relayport = static_cast<int>(resp.relayport());
    }
    // A relay endpoint refused under this login is logged once more.
    Singleton<local_relay_mgr>::instance().newLogin();
    LOG_STMT(Info, "") << "OnLoginResp|" << loghelper::kv("relayip", resp.relayip())
                       << loghelper::kv("relayport", resp.relayport())
                       << loghelper::kv("msg", "ok");
    {
        std::lock_guard<std::mutex> lock(viewMutex);
        view.user = user;
    }
    invoker.loggedIn();
    stats.loginSucceeded(!firsttime);
    stats.setLoginState(client_stats::LoginState::logged_in);
    // Ports a previous instance handed over wait this long for the gate's orders.
    Singleton<local_relay_mgr>::instance().loggedIn();
    rotation.loggedIn();
    showGate();
    armProbe();
    LOG_STMT(Info, "") << "login successful|" << loghelper::kv("msg", "client in running...");
    terminal_writer::print("login successful.\n");
}

void client_mgr::showGate() {
    stats.setGate(rotation.current().text(), rotation.enabled());
    if (!rotation.enabled()) return;
    std::lock_guard<std::mutex> lock(viewMutex);
    view.gates.clear();
    for (const gate_endpoint& g : rotation.all()) view.gates.push_back(g.text());
    view.gateIndex = rotation.index();
}

void client_mgr::countFailure(const RPCConnectionPtr& conn) {
    if (!rotation.enabled() || stats.loginState() == client_stats::LoginState::stopped) return;
    if (conn && conn == uncounted.lock()) return;  // its refusal has moved on already
    const std::string from = rotation.current().text();
    if (rotation.failed(std::chrono::steady_clock::now())) moveToCurrentGate(from, "failed");
}

void client_mgr::moveToCurrentGate(const std::string& from, const char* why,
                                   const RPCConnectionPtr& endLater) {
    dropProbe();
    if (firstPending && rotation.exhausted()) {
        // Every gate has had its turn and none let the client in.
        firstPending = false;
        endAfterFirstLogin(firstFailure);
        return;
    }
    const gate_endpoint next = rotation.current();
    LOG_STMT(Info, "") << "gate_failover|" << loghelper::kv("from", from)
                       << loghelper::kv("to", next.text()) << loghelper::kv("reason", why)
                       << loghelper::kv("msg", "moving on to the next gate");
    stats.gateChanged();
    showGate();
    if (endLater) {
        invoker.moveLater(next.host, next.port);
        OnMoved(from, endLater);
        endLater->stop(REASON_CLOSED, true);  // its end was counted as the refusal
        return;
    }
    invoker.moveTo(next.host, next.port, boost::bind(&client_mgr::OnMoved, this, from, _1));
}

void client_mgr::OnMoved(const std::string& from, const RPCConnectionPtr&) {
    // As for a reload that changes the gate: the old gate's ports would carry their
    // accepts to a gate that never ordered them; the next one orders what it wants.
    // Ports a previous instance handed over and no gate has claimed yet accept nothing:
    // they stay, with the connections queued in them, for the next gate to claim.
    const std::size_t closed =
        Singleton<local_relay_mgr>::instance().stopOrderedListening("failover");
    LOG_STMT(Info, "") << "OnMoved|" << loghelper::kv("from", from)
                       << loghelper::kv("closed", closed)
                       << loghelper::kv("msg", "another gate: the ports of the old one are closed");
}

void client_mgr::dropProbe() {
    if (probe) probe->stop(REASON_CLOSED, false);
    probe.reset();
}

void client_mgr::armProbe() {
    if (probeArmed || closing || probe || rotation.onPrimary()) return;
    probeArmed = true;
    probeTimer.expires_at(rotation.probeAt());
    probeTimer.async_wait(boost::bind(&client_mgr::OnProbeTimer, this, _1));
}

void client_mgr::OnProbeTimer(const boost::system::error_code& ec) {
    probeArmed = false;
    if (ec || closing || probe || rotation.onPrimary()) return;
    // Only a client that is logged in tries: the next login on a fallback arms again.
    if (stats.loginState() != client_stats::LoginState::logged_in) return;
    if (rotation.probeAt() > std::chrono::steady_clock::now()) {
        armProbe();  // moved on meanwhile: the new gate's own interval
        return;
    }
    const gate_endpoint primary = rotation.primary();
    LOG_STMT(Info, "") << "gate_probe|" << loghelper::kv("gate", primary.text())
                       << loghelper::kv("msg", "trying the first gate again");
    probe = invoker.openBeside(primary.host, primary.port,
                               boost::bind(&client_mgr::OnProbeConnected, this, _1, _2, _3),
                               boost::bind(&client_mgr::OnProbeLost, this, _1));
}

void client_mgr::OnProbeConnected(bool, bool connected, const RPCConnectionPtr& conn) {
    if (!conn || conn != probe) return;
    if (!connected) {
        probeEnded(conn->failureCause().empty() ? std::string("connect failed")
                                                : conn->failureCause());
        return;
    }
    std::string user, pwd;
    {
        boost::shared_lock<boost::shared_mutex> lock(loginMutex);
        user = username;
        pwd = password;
    }
    // A login on another gate is a re-login; the link in use stays until it is done.
    const GateMessage::LoginRequest req = loginRequest(false, user, pwd);
    CallResponseFunc done = boost::bind(&client_mgr::OnProbeLoginResp, this,
                                        RPCConnectionWeakPtr(conn), _1, _2);
    conn->ASyncInvoke(req, gatecmd::LOGIN, done, nullptr, kLoginTimeoutSec);
}

void client_mgr::OnProbeLost(const RPCConnectionPtr& conn) {
    if (!conn || conn != probe) return;
    probeEnded(conn->failureCause().empty() ? std::string("the gate closed the link")
                                            : conn->failureCause());
}

void client_mgr::OnProbeLoginResp(const RPCConnectionWeakPtr& link, eReason reason,
                                  ProtoMsgPtr msg) {
    const RPCConnectionPtr conn = link.lock();
    if (!conn || conn != probe) return;
    LOG_STMT(Info, "") << "OnLoginResp|" << loghelper::kv("firsttime", false)
                       << loghelper::kv("result", static_cast<int>(reason));
    auto resp = std::dynamic_pointer_cast<GateMessage::LoginResponse>(msg);
    if (reason != REASON_OK || !resp || resp->retsult() != 0) {
        // The link in use stays; the first gate is tried again after the interval.
        probeEnded(reason != REASON_OK || !resp
                       ? std::string("login failed, neterror.")
                       : "login refused (result " + std::to_string(resp->retsult()) +
                             "): " + resp->description());
        conn->stop(REASON_CLOSED, false);
        return;
    }
    const std::string from = rotation.current().text();
    const gate_endpoint primary = rotation.primary();
    probe.reset();
    // Logged in there: the new link takes over, and only now the old one goes.
    invoker.adopt(conn, primary.host, primary.port);
    rotation.returned();
    stats.gateChanged();
    const std::size_t closed =
        Singleton<local_relay_mgr>::instance().stopOrderedListening("failover");
    LOG_STMT(Info, "") << "gate_failover|" << loghelper::kv("from", from)
                       << loghelper::kv("to", primary.text()) << loghelper::kv("closed", closed)
                       << loghelper::kv("msg", "back on the first gate");
    noteLinkUp(conn);
    std::string user, pwd;
    {
        boost::shared_lock<boost::shared_mutex> lock(loginMutex);
        user = username;
        pwd = password;
    }
    loginAccepted(false, user, pwd, *resp);
}

void client_mgr::probeEnded(const std::string& why) {
    LOG_STMT(Info, "") << "gate_probe|" << loghelper::kv("gate", rotation.primary().text())
                       << loghelper::kv("err", why)
                       << loghelper::kv("msg", "staying on " + rotation.current().text());
    probe.reset();
    rotation.probeFailed(std::chrono::steady_clock::now());
    if (stats.loginState() == client_stats::LoginState::logged_in) armProbe();
}

void client_mgr::OnConnected(const RPCConnectionPtr& conn) {
    LOG_STMT(Info, "") << "OnConnected|";
    stats.gateLinkUp(linkWasUp);
    linkWasUp = true;
    noteLinkUp(conn);
    if (firstPending) {
        // The first login, refused for now or unanswered on an earlier gate.
        firstPending = false;
        NoticeLogin(true, firstUser, firstPwd, conn);
        return;
    }
    std::string user, pwd;
    {
        boost::shared_lock<boost::shared_mutex> lock(loginMutex);
        user = username;
        pwd = password;
    }
    // Before the first success the entry point's own login is still on its way.
    if (!user.empty() && !pwd.empty()) NoticeLogin(false, user, pwd, conn);
}

void client_mgr::noteLinkUp(const RPCConnectionPtr& conn) {
    {
        const RPCConnection::link_view link = conn->linkView();
        const std::string& host = conn->peerAddress();
        std::lock_guard<std::mutex> lock(viewMutex);
        view.gate = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                    std::to_string(conn->peerPortNumber());
        view.address = link.address;
        view.proxy = link.proxy;
        view.tls = link.tls;
        view.resumed = link.resumed;
        view.up = true;
        view.upSince = std::chrono::system_clock::now();
    }
}

void client_mgr::OnDisconnected(const RPCConnectionPtr& conn) {
    {
        std::lock_guard<std::mutex> lock(viewMutex);
        view.up = false;
    }
    noteError(conn && !conn->failureCause().empty() ? conn->failureCause()
                                                    : std::string("gate link lost"));
    stats.gateLinkDown();
    if (stats.loginState() == client_stats::LoginState::logged_in) {
        stats.setLoginState(client_stats::LoginState::reconnecting);
    }
    countFailure(conn);
}

void client_mgr::OnLogoutNotice(const RPCConnectionPtr& conn, ProtoMsgPtr msg, ReplyFunc) {
    auto notice = std::dynamic_pointer_cast<GateMessage::NoticeLogoutRequest>(msg);
    if (!notice) return;
    LOG_STMT(Info, notice->transid()) << "OnLogoutNotice|"
                                      << loghelper::kv("des", notice->description());
    terminal_writer::print("force to logout by server| des=%s|\n", notice->description());
    {
        std::unique_lock<boost::shared_mutex> lock(loginMutex);
        forcedOut = "forced out by the gate: " + util::escapeControls(notice->description());
    }
    noteError("forced out by the gate: " + util::escapeControls(notice->description()));
    // Without a gate link no connection accepted on a mapped port can be carried: a
    // closed port refuses at once, where an open one would accept and then reset.
    // Tunnels already running go on until they end.
    const std::size_t closed = Singleton<local_relay_mgr>::instance().stopAllListening("logout");
    terminal_writer::errors().write(terminal_writer::format_escaped(
        "forced out by the gate (%s): no further reconnects, %d mapped %s closed\n",
        notice->description(), static_cast<int>(closed), closed == 1 ? "port" : "ports"));
    stats.setLoginState(client_stats::LoginState::stopped);
    dropProbe();
    invoker.stop();
    if (conn) conn->stop(REASON_CLOSED, false);
}

void client_mgr::OnPushMessage(const RPCConnectionPtr&, ProtoMsgPtr msg, ReplyFunc) {
    auto push = std::dynamic_pointer_cast<GateMessage::PushMessageRequest>(msg);
    if (!push) return;
    LOG_STMT(Info, push->transid()) << "OnPushMessage|" << loghelper::kv("username", push->username())
                                    << loghelper::kv("message", push->message());
    terminal_writer::print("%s: %s \n", push->username(), push->message());
}

void client_mgr::OnListenRequestMessage(const RPCConnectionPtr& conn, ProtoMsgPtr msg, ReplyFunc) {
    auto order = std::dynamic_pointer_cast<GateMessage::NoticeClientListenRequest>(msg);
    if (!order) return;
    // With several gates only the one in use orders ports: not the first gate while
    // its login is being tried, nor the old one once the client has left it.
    if (rotation.enabled() && conn && conn != invoker.getConnection()) {
        LOG_STMT(Info, order->transid()) << "OnListenRequestMessage|"
                                         << loghelper::kv("publicport", order->publicport())
                                         << loghelper::kv("msg", "not the gate in use, ignored");
        return;
    }
    LOG_STMT(Info, order->transid())
        << "OnListenRequestMessage|" << loghelper::kv("username", order->username())
        << loghelper::kv("publicip", order->publicip())
        << loghelper::kv("publicport", order->publicport())
        << loghelper::kv("localip", order->localip())
        << loghelper::kv("localport", order->localport())
        << loghelper::kv("relayip", order->relayip())
        << loghelper::kv("relayport", order->relayport())
        << loghelper::kv("opttype", order->opttype());

    // The mapping is opened for the logged-in user and the relay of the last login,
    // whatever the order itself names.
    std::string user, relay;
    int rport = 0;
    relayEndpoint(relay, rport, &user);
    const int publicport = static_cast<int>(order->publicport());
    const int localport = static_cast<int>(order->localport());
    local_relay_mgr& relays = Singleton<local_relay_mgr>::instance();
    if (order->opttype() == 1) {
        if (relays.startListen(publicport, user, relay, rport, order->localip(), localport)) {
            terminal_writer::print("localport(%d) transfer to remote server(%s:%d) is ready\n",
                                   publicport, order->localip(), localport);
        }
    } else if (order->opttype() == 0) {
        relays.stopListen(publicport, user);
        terminal_writer::print("localport(%d) stopped.\n", publicport);
    }
}

void client_mgr::OnAccpted(const LocalAccepted& accepted, const ConnectionPtr& local) {
    RPCConnectionPtr gate = invoker.getConnection();
    if (!gate || gate->connstate != base_connection::CONN_CONNECTED) {
        LOG_STMT(Error, accepted.key) << "OnAccpted|" << loghelper::kv("user", accepted.user)
                                      << loghelper::kv("msg", "gate connect disconnected.");
        stats.flagRequestFailed();
        local->stop(false);
        return;
    }
    std::string relay;
    int rport = 0;
    relayEndpoint(relay, rport);
    // With relay_early_dial the relay is dialed from here on, while the gate answers:
    // the endpoint is the login's, known before any flag.
    if (stats.loginState() == client_stats::LoginState::logged_in) {
        Singleton<local_relay_mgr>::instance().dialEarly(local, relay, rport);
    }
    // Built where the call keeps it: never copied.
    auto req = std::make_shared<GateMessage::StartConnRequest>();
    req->set_transid(accepted.key);
    req->set_username(accepted.user);
    req->set_localip(accepted.target.localip);
    req->set_localport(static_cast<unsigned>(accepted.target.localport));
    req->set_relayip(relay);
    req->set_relayport(static_cast<unsigned>(rport));
    // The binding keeps the connection alive until the answer.
    CallResponseFunc done =
        boost::bind(&client_mgr::OnStartConnResp, this, accepted.user, local, _1, _2);
    gate->ASyncInvoke(std::move(req), gatecmd::START_CONN, done, nullptr, kStartConnTimeoutSec);
}

void client_mgr::OnStartConnResp(const std::string& user, const ConnectionPtr& local,
                                 eReason reason, ProtoMsgPtr msg) {
    if (reason != REASON_OK) {
        LOG_STMT(Error, local->getKey()) << "OnStartConnResp|"
                                    << loghelper::kv("result", static_cast<int>(reason))
                                    << loghelper::kv("msg", "start conn net failed.");
        stats.flagRequestFailed();
        Singleton<local_relay_mgr>::instance().closeUngranted(local, "failed");
        return;
    }
    auto resp = std::dynamic_pointer_cast<GateMessage::StartConnResponse>(msg);
    if (!resp || resp->retsult() != 0 || resp->connflag().empty()) {
        LOG_STMT(Error, local->getKey()) << "OnStartConnResp|"
                                    << loghelper::kv("nResult", resp ? resp->retsult() : 0u)
                                    << loghelper::kv("user", user)
                                    << loghelper::kv("des", resp ? resp->description() : "")
                                    << loghelper::kv("msg", "start conn failed.");
        stats.flagRefused();
        Singleton<local_relay_mgr>::instance().refused(local);
        Singleton<local_relay_mgr>::instance().closeUngranted(local, "refused");
        return;
    }
    std::string relay;
    int rport = 0;
    relayEndpoint(relay, rport);
    LOG_STMT(Info, local->getKey()) << "OnStartConnResp|" << loghelper::kv("user", user)
                               << loghelper::kv("connflag", loghelper::masked)
                               << loghelper::kv("relayip", relay)
                               << loghelper::kv("relayport", rport) << loghelper::kv("msg", "ok.");
    Singleton<local_relay_mgr>::instance().noticeStartRemote(resp->connflag(), relay, rport, local);
}

std::vector<std::string> client_mgr::apply(const client_mgr_options& options,
                                           const gate_settings& next,
                                           std::vector<std::string>& needsRestart) {
    std::vector<std::string> changed;
    local_relay_mgr& relays = Singleton<local_relay_mgr>::instance();

    // New contexts are built here, on the main thread: loading files must not hold up
    // an I/O thread. Connections already made keep the context they were made with.
    const std::string relayFiles = tlsFiles(options.relay_tls);
    if (options.relay_tls != running.relay_tls) {
        changed.push_back("relay_tls");
    } else if (relayFiles != relayTlsFiles) {
        changed.push_back("relay_tls_files");
    }
    if (options.relay_tls != running.relay_tls || relayFiles != relayTlsFiles) {
        relays.useTls(contextFor("relay", options.relay_tls));
        running.relay_tls = options.relay_tls;
        relayTlsFiles = relayFiles;
    }

    const std::string gateFiles = tlsFiles(next.tls);
    const bool relink = next != gate;
    if (relink) {
        changed.push_back("gate");
    } else if (gateFiles != gateTlsFiles) {
        changed.push_back("gate_tls_files");
    }
    if (relink || gateFiles != gateTlsFiles) {
        // The link a reload gives up is no failure of its gate: counted, it could move
        // the client on along the old list after the new one is in place.
        if (relink) {
            boost::asio::post(invoker.context(), [this] { uncounted = invoker.getConnection(); });
        }
        if (relink) {
            invoker.retarget(next.address, next.port, contextFor("gate", next.tls), next.proxy,
                             true,
                             boost::bind(&client_mgr::OnRelinked, this, !next.sameGate(gate), _1));
        } else {
            // Only the files changed: the link stays on the gate in use, which on a
            // fallback is not the first one. The rotation is the link thread's.
            auto context = contextFor("gate", next.tls);
            const proxy_settings proxy = next.proxy;
            boost::asio::post(invoker.context(), [this, context, proxy] {
                const gate_endpoint inUse = rotation.current();
                invoker.retarget(inUse.host, inUse.port, context, proxy, false,
                                 boost::function<void(const RPCConnectionPtr&)>());
            });
        }
        if (relink) {
            // The gates start again from the (new) first one, after the retarget above.
            std::vector<gate_endpoint> gates{gate_endpoint{next.address, next.port}};
            gates.insert(gates.end(), next.fallback.begin(), next.fallback.end());
            boost::asio::post(invoker.context(), [this, gates] {
                dropProbe();
                rotation = gate_rotation(gates, primaryProbe);
                showGate();
            });
        }
        gate = next;
        gateTlsFiles = gateFiles;
        running.gate_tls = next.tls;
    }

    if (options.metrics_listen != running.metrics_listen) {
        changed.push_back("metrics_listen");
        if (metrics) metrics->stop();
        metrics.reset();
        if (!options.metrics_listen.empty()) {
            startMetrics(relays.nextIOService(), options.metrics_listen);
        } else {
            LOG_STMT(Info, "") << "metrics_server|" << loghelper::kv("msg", "stopped");
        }
        running.metrics_listen = options.metrics_listen;
    }

    // Tunnels are never touched by a reload, nor are ports but for another gate's
    // (OnRelinked): the settings they are made with wait for a restart.
    // New tunnels take the relay proxy from the listener manager; running ones keep
    // the connection they have.
    if (options.relay_proxy != running.relay_proxy) {
        changed.push_back("relay_proxy");
        relays.useProxy(options.relay_proxy);
        running.relay_proxy = options.relay_proxy;
    }
    if (options.relay_allow != running.relay_allow) {
        changed.push_back("relay_allow");
        relays.useRelayAllow(options.relay_allow);
        running.relay_allow = options.relay_allow;
    }
    // Read at each accept: connections accepted from now on dial as it says.
    if (options.relay_early_dial != running.relay_early_dial) {
        changed.push_back("relay_early_dial");
        relays.setEarlyDial(options.relay_early_dial);
        running.relay_early_dial = options.relay_early_dial;
    }
    if (next.proxy != running.gate_proxy) running.gate_proxy = next.proxy;
    if (options.listen_ip != running.listen_ip) needsRestart.push_back("listen_ip");
    if (options.relay_splice != running.relay_splice) needsRestart.push_back("relay_splice");
    if (options.reconnect_backoff != running.reconnect_backoff) {
        needsRestart.push_back("reconnect_backoff");
    }
    if (options.gate_dead_after != running.gate_dead_after) {
        needsRestart.push_back("gate_dead_after");
    }
    return changed;
}

void client_mgr::OnConnectFailed(const RPCConnectionPtr& conn) {
    noteError(conn && !conn->failureCause().empty() ? conn->failureCause()
                                                    : std::string("connect failed"));
    countFailure(conn);
}

void client_mgr::noteError(const std::string& error) {
    std::lock_guard<std::mutex> lock(viewMutex);
    view.lastError = error;
    view.lastErrorAt = std::chrono::system_clock::now();
}

client_mgr::gate_view client_mgr::gateView() const {
    std::lock_guard<std::mutex> lock(viewMutex);
    return view;
}

void client_mgr::OnRelinked(bool otherGate, const RPCConnectionPtr& old) {
    givenUp.erase(std::remove_if(givenUp.begin(), givenUp.end(),
                                 [](const RPCConnectionWeakPtr& w) { return w.expired(); }),
                  givenUp.end());
    givenUp.push_back(old);
    // On a fallback the gate in use is not the one the settings name first.
    if (!otherGate && rotation.onPrimary()) return;
    // The old gate's ports would carry their accepts to a gate that never ordered
    // them. Closed on this thread, between the old link and the new one, so that no
    // order of the old gate comes after and none of the new gate before; tunnels
    // already running go on until they end, as after a forced logout.
    const std::size_t closed = Singleton<local_relay_mgr>::instance().stopAllListening("reload");
    LOG_STMT(Info, "") << "OnRelinked|" << loghelper::kv("closed", closed)
                       << loghelper::kv("msg", "another gate: the ports of the old one are closed");
}

void client_mgr::stop() {
    stats.setLoginState(client_stats::LoginState::stopped);
    boost::asio::post(invoker.context(), [this] { dropProbe(); });
    invoker.stop();
}

void client_mgr::relayEndpoint(std::string& ip, int& port, std::string* user) const {
    boost::shared_lock<boost::shared_mutex> lock(loginMutex);
    ip = relayip;
    port = relayport;
    if (user) *user = username;
}

const char* client_mgr::unreachedWhat(const std::string& cause) {
    const auto startsWith = [&cause](const char* head) { return cause.rfind(head, 0) == 0; };
    // The link's own causes (rpc_connection) and unreachedCause()'s tell how far the
    // login came: never connected, connected but refused by TLS, or unanswered.
    for (const char* notReached :
         {"connect to ", "gate address ", "TLS settings ", "no connection "}) {
        if (startsWith(notReached)) return "was not reached";
    }
    if (startsWith("TLS handshake ")) return "answered, but TLS failed";
    return "was reached, but did not answer the login";
}

std::string client_mgr::unreachedCause(eReason reason, const RPCConnectionPtr& link) {
    if (link && !link->failureCause().empty()) return link->failureCause();
    const bool connected = link && link->connstate == base_connection::CONN_CONNECTED;
    const std::string limit = std::to_string(kLoginTimeoutSec) + " s";
    switch (reason) {
        case REASON_CALL_TIMEOUT:
            return connected ? "no answer to the login within " + limit
                             : "no connection within " + limit;
        case REASON_CLOSED:
            return "the link was closed";
        case REASON_SEND_ERROR:
            return "the login could not be sent";
        default:
            return "the login call failed (reason " + std::to_string(static_cast<int>(reason)) +
                   ")";
    }
}

std::string client_mgr::logoutReason() const {
    boost::shared_lock<boost::shared_mutex> lock(loginMutex);
    return forcedOut;
}

bool client_mgr::exitRequested(int& status) const {
    const int s = exitStatus.load();
    if (s < 0) return false;
    status = s;
    return true;
}
