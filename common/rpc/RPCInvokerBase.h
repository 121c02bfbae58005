#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/placeholders.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/bind/bind.hpp>
#include <boost/function.hpp>

#include "net/io_service_pool.h"
#include "log/loghelper.h"
#include "rpc/rpc_base.h"
#include "rpc/rpc_connection.h"
#include "rpc/reconnect_schedule.h"
#include "rpc/rpc_timings.h"

// The client end of an RPC link: owns the link's I/O thread, the event table and
// the current connection object, and keeps the link up by making a fresh RPCClass
// one reconnect delay after every failed connect or lost link, until stopped.
// RPCClass derives from RPCConnection and is constructed from
// (IOService&, RPCBase& events, const RPCTimings&).
//
// Threading: every connection handler, OnConnected, OnDisConnected, handleTimeout,
// connectedCallback and every event handler run on the pool's single thread (those
// left when the destructor has joined it run there, on the owner's thread). The
// owner's thread constructs, calls start(), stop() and destroys; getConnection() is
// called from any thread. Shared across threads: `current` (guarded by
// `currentMutex`, replaced by the link thread) and `stopped` (atomic). The reconnect
// timer and `schedule` are touched only on the link thread (start, stop and
// loggedIn post their work there).
// connectedCallback, disconnectedCallback, useTls() and useProxy() must be set before
// start(); afterwards `ip`, `port`, `tls` and `proxy` are used on the link thread
// only: retarget() posts its new values there.
template <class RPCClass>
class RPCInvokerBase : public RPCBase {
public:
    // Starts the link thread and makes the first connection object; does not connect.
    RPCInvokerBase(const std::string& ip, int port, bool autoReconnect,
                   const RPCTimings& timings = RPCTimings());
    ~RPCInvokerBase() override;

    RPCInvokerBase(const RPCInvokerBase&) = delete;
    RPCInvokerBase& operator=(const RPCInvokerBase&) = delete;

    // Clears stopped and begins connecting on the link thread.
    void start();
    // Every connection from now on speaks TLS with this context (null: plain). Before
    // start(), on the owner's thread.
    void useTls(const std::shared_ptr<const tls_client_context>& context) { tls = context; }
    // Every connection from now on goes through this proxy (none: directly). Before
    // start(), on the owner's thread.
    void useProxy(const proxy_settings& settings) { proxy = settings; }
    // Stops for good: no further reconnects; the current link stops with
    // REASON_READ_ERROR, completing its calls. Safe from any thread, including the link's.
    void stop();
    // Connections made from now on go to ip:port with this TLS context (null: plain).
    // With relink the current link is given up at once (reported as lost when it was
    // up) and a new one starts connecting with the new values, so that the usual
    // re-login follows; then relinked, when given, runs with the link given up, on the
    // link thread, before the new link can come up. Without relink the link it has
    // stays up. Any thread; nothing happens to a stopped invoker's link.
    void retarget(const std::string& ip, int port,
                  const std::shared_ptr<const tls_client_context>& context,
                  const proxy_settings& proxy, bool relink,
                  const boost::function<void(const RPCConnectionPtr&)>& relinked =
                      boost::function<void(const RPCConnectionPtr&)>());
    // A copy of the current connection pointer; safe from any thread.
    RPCConnectionPtr getConnection() const;
    // The current link has logged in: with the back-off on, its loss after 60 s up is
    // retried after the first delay again. Any thread.
    void loggedIn();

    // For an owner that knows several gates; each runs on the link thread only (from
    // the owner's handlers), and uses the TLS and proxy the link has.
    // The current link is given up and the next connects to ip:port at once, instead of
    // after the reconnect delay; relinked as in retarget. Posted: it runs after the
    // handler that asks for it.
    void moveTo(const std::string& ip, int port,
                const boost::function<void(const RPCConnectionPtr&)>& relinked);
    // The next connect attempt, after the reconnect delay as ever, goes to ip:port; the
    // current link is left as it is. Posted.
    void moveLater(const std::string& ip, int port);
    // A connection beside the current one, started now to ip:port, with its own
    // callbacks: neither current nor reconnected.
    RPCConnectionPtr openBeside(const std::string& ip, int port,
                                const RPCConnection::ConnectFunc& connected,
                                const RPCConnection::DisconnectFunc& lost);
    // conn (from openBeside, up) becomes the current link to ip:port, reconnected as
    // any; the one it replaces stops without being reported lost.
    void adopt(const RPCConnectionPtr& conn, const std::string& ip, int port);
    // The link thread's context (the owner's timers that touch the link).
    IOService& context() { return io; }

    // Called on the link thread after every successful connect.
    boost::function<void(const RPCConnectionPtr&)> connectedCallback;
    // Called on the link thread when the current link is lost, also after stop().
    boost::function<void(const RPCConnectionPtr&)> disconnectedCallback;
    // Called on the link thread after every failed connect attempt of the current link.
    boost::function<void(const RPCConnectionPtr&)> failedCallback;

private:
    void initAutoReconnect(const RPCConnectionPtr& conn);
    void OnConnected(bool firstAttempt, bool connected, const RPCConnectionPtr& conn);
    void OnDisConnected(const RPCConnectionPtr& conn);
    void scheduleReconnect();
    void handleTimeout(const boost::system::error_code& ec);
    void doStart();
    void doStop();
    void doRetarget(const std::string& ip, int port,
                    const std::shared_ptr<const tls_client_context>& context,
                    const proxy_settings& proxy, bool relink,
                    const boost::function<void(const RPCConnectionPtr&)>& relinked);
    RPCConnectionPtr makeConnection();
    bool isCurrent(const RPCConnectionPtr& conn) const;

    IOServicePool pool;
    IOService& io;
    std::string ip;
    int port;
    mutable std::mutex currentMutex;
    RPCConnectionPtr current;
    std::atomic<bool> stopped;
    boost::asio::steady_timer reconnectTimer;
    const bool autoReconnect;
    std::shared_ptr<const tls_client_context> tls;
    proxy_settings proxy;
    const RPCTimings timings;
    // Link thread only.
    reconnect_schedule schedule;
};

template <class RPCClass>
RPCInvokerBase<RPCClass>::RPCInvokerBase(const std::string& ip_, int port_, bool autoReconnect_,
                                         const RPCTimings& timings_)
    : pool(1),
      io(pool.getIOService()),
      ip(ip_),
      port(port_),
      stopped(false),
      reconnectTimer(io),
      autoReconnect(autoReconnect_),
      timings(timings_),
      schedule(timings_.reconnectBackoff,
               reconnect_schedule::Timings{timings_.reconnectDelay, timings_.reconnectLongest,
                                           timings_.reconnectSettled}) {
    pool.open();
    RPCConnectionPtr conn = makeConnection();
    std::lock_guard<std::mutex> lock(currentMutex);
    current = conn;
}

template <class RPCClass>
RPCInvokerBase<RPCClass>::~RPCInvokerBase() {
    stopped = true;
    // Joins the link thread.
    pool.stop();
    // The current link must still stop: its pending calls hold completion handlers that
    // may hold the connection itself, a cycle only its stop breaks, and a stop() posted
    // just before may not have run. With the link thread gone this thread runs what is
    // left on the context, the stop and everything it completes.
    io.restart();
    doStop();
    io.poll();
    std::lock_guard<std::mutex> lock(currentMutex);
    current.reset();
}

template <class RPCClass>
RPCConnectionPtr RPCInvokerBase<RPCClass>::makeConnection() {
    RPCConnectionPtr conn = std::make_shared<RPCClass>(io, *this, timings);
    if (autoReconnect) initAutoReconnect(conn);
    return conn;
}

template <class RPCClass>
void RPCInvokerBase<RPCClass>::initAutoReconnect(const RPCConnectionPtr& conn) {
    // The link thread, which alone runs these callbacks, is joined before this
    // invoker goes away, so a plain pointer is enough.
    conn->connectCallback = boost::bind(&RPCInvokerBase::OnConnected, this, boost::placeholders::_1,
                                        boost::placeholders::_2, boost::placeholders::_3);
    conn->disconnectCallback =
        boost::bind(&RPCInvokerBase::OnDisConnected, this, boost::placeholders::_1);
}

template <class RPCClass>
RPCConnectionPtr RPCInvokerBase<RPCClass>::getConnection() const {
    std::lock_guard<std::mutex> lock(currentMutex);
    return current;
}

template <class RPCClass>
void RPCInvokerBase<RPCClass>::loggedIn() {
    boost::asio::dispatch(io, [this] { schedule.loggedIn(); });
}

template <class RPCClass>
bool RPCInvokerBase<RPCClass>::isCurrent(const RPCConnectionPtr& conn) const {
    std::lock_guard<std::mutex> lock(currentMutex);
    return conn == current;
}

template <class RPCClass>
void RPCInvokerBase<RPCClass>::start() {
    stopped = false;
    boost::asio::post(io, boost::bind(&RPCInvokerBase::doStart, this));
}

template <class RPCClass>
void RPCInvokerBase<RPCClass>::doStart() {
    reconnectTimer.cancel();
    if (stopped) return;  // stop() came after start() but ran first
    RPCConnectionPtr conn = getConnection();
    const int state = conn->connstate;
    if (state == base_connection::CONN_CONNECTING || state == base_connection::CONN_CONNECTED) {
        return;  // already running: a second link would go unnoticed
    }
    if (state == base_connection::CONN_STOPPED) {
        // Started again after a stop: connection objects are used for one link only.
        conn = makeConnection();
        std::lock_guard<std::mutex> lock(currentMutex);
        current = conn;
    }
    conn->useTls(tls);
    conn->useProxy(proxy);
    conn->startConn(ip, port);
}

template <class RPCClass>
void RPCInvokerBase<RPCClass>::stop() {
    stopped = true;
    boost::asio::post(io, boost::bind(&RPCInvokerBase::doStop, this));
}

template <class RPCClass>
void RPCInvokerBase<RPCClass>::doStop() {
    reconnectTimer.cancel();
    if (!stopped) return;  // start() came after stop()
    getConnection()->stop(REASON_READ_ERROR, true);
}

template <class RPCClass>
void RPCInvokerBase<RPCClass>::retarget(const std::string& ip_, int port_,
                                        const std::shared_ptr<const tls_client_context>& context,
                                        const proxy_settings& proxy_, bool relink,
                                        const boost::function<void(const RPCConnectionPtr&)>& relinked) {
    boost::asio::post(io, boost::bind(&RPCInvokerBase::doRetarget, this, ip_, port_, context,
                                      proxy_, relink, relinked));
}

template <class RPCClass>
void RPCInvokerBase<RPCClass>::doRetarget(const std::string& ip_, int port_,
                                          const std::shared_ptr<const tls_client_context>& context,
                                          const proxy_settings& proxy_, bool relink,
                                          const boost::function<void(const RPCConnectionPtr&)>& relinked) {
    ip = ip_;
    port = port_;
    tls = context;
    proxy = proxy_;
    if (!relink || stopped) return;
    // The old link, up, connecting or waiting for the reconnect timer, is replaced at
    // once: a call that was waiting on it (a first login) can then be sent again on
    // the link to the new values, whose own connect failure is then what it sees.
    // The old object's late callbacks are ignored because it is no longer current.
    RPCConnectionPtr conn = getConnection();
    reconnectTimer.cancel();
    if (conn->connstate == base_connection::CONN_CONNECTED && disconnectedCallback) {
        disconnectedCallback(conn);  // a lost link, for the owner
    }
    RPCConnectionPtr next = makeConnection();
    {
        std::lock_guard<std::mutex> lock(currentMutex);
        current = next;
    }
    conn->stop(REASON_CLOSED, false);
    if (relinked) relinked(conn);
    next->useTls(tls);
    next->useProxy(proxy);
    next->startConn(ip, port);
}

template <class RPCClass>
void RPCInvokerBase<RPCClass>::moveTo(const std::string& ip_, int port_,
                                      const boost::function<void(const RPCConnectionPtr&)>& relinked) {
    // Posted, so that the handler asking for it (a connect or disconnect callback,
    // whose reconnect timer is armed next) has ended when the old link is given up.
    boost::asio::post(io, [this, ip_, port_, relinked] {
        doRetarget(ip_, port_, tls, proxy, true, relinked);
    });
}

template <class RPCClass>
void RPCInvokerBase<RPCClass>::moveLater(const std::string& ip_, int port_) {
    boost::asio::post(io, [this, ip_, port_] {
        ip = ip_;
        port = port_;
    });
}

template <class RPCClass>
RPCConnectionPtr RPCInvokerBase<RPCClass>::openBeside(const std::string& ip_, int port_,
                                                      const RPCConnection::ConnectFunc& connected,
                                                      const RPCConnection::DisconnectFunc& lost) {
    RPCConnectionPtr conn = std::make_shared<RPCClass>(io, *this, timings);
    conn->connectCallback = connected;
    conn->disconnectCallback = lost;
    conn->useTls(tls);
    conn->useProxy(proxy);
    conn->startConn(ip_, port_);
    return conn;
}

template <class RPCClass>
void RPCInvokerBase<RPCClass>::adopt(const RPCConnectionPtr& conn, const std::string& ip_,
                                     int port_) {
    if (stopped) return;
    reconnectTimer.cancel();
    ip = ip_;
    port = port_;
    initAutoReconnect(conn);
    RPCConnectionPtr old = getConnection();
    {
        std::lock_guard<std::mutex> lock(currentMutex);
        current = conn;
    }
    old->stop(REASON_CLOSED, false);
}

template <class RPCClass>
void RPCInvokerBase<RPCClass>::OnConnected(bool, bool connected, const RPCConnectionPtr& conn) {
    if (stopped || !isCurrent(conn)) return;
    if (connected) {
        if (connectedCallback) connectedCallback(conn);
        return;
    }
    if (failedCallback) failedCallback(conn);
    scheduleReconnect();
}

template <class RPCClass>
void RPCInvokerBase<RPCClass>::OnDisConnected(const RPCConnectionPtr& conn) {
    LOG_STMT(Error, "") << "OnDisconnected.";
    // A stale object (already replaced) must not tear down its successor.
    if (!isCurrent(conn)) return;
    if (disconnectedCallback) disconnectedCallback(conn);
    if (stopped) return;
    scheduleReconnect();
}

template <class RPCClass>
void RPCInvokerBase<RPCClass>::scheduleReconnect() {
    reconnectTimer.expires_after(schedule.nextDelay());
    reconnectTimer.async_wait(
        boost::bind(&RPCInvokerBase::handleTimeout, this, boost::asio::placeholders::error));
}

template <class RPCClass>
void RPCInvokerBase<RPCClass>::handleTimeout(const boost::system::error_code& ec) {
    if (ec || stopped) return;
    // A retarget whose cancel came too late has started the next link already.
    const int state = getConnection()->connstate;
    if (state == base_connection::CONN_CONNECTING || state == base_connection::CONN_CONNECTED) {
        return;
    }
    RPCConnectionPtr conn = makeConnection();
    {
        std::lock_guard<std::mutex> lock(currentMutex);
        current = conn;  // the old object lives on only while its handlers hold it
    }
    conn->useTls(tls);
    conn->useProxy(proxy);
    conn->startConn(ip, port);
}
