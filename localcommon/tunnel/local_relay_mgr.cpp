#include "tunnel/local_relay_mgr.h"

#include <ifaddrs.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <exception>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "dial/dialer.h"
#include "net/accept_pause.h"
#include "pump/burst_trim.h"
#include "tunnel/local_relay_pair.h"
#include "log/loghelper.h"
#include "log/terminal_writer.h"
#include "process/util.h"

using boost::system::error_code;
using loghelper::kv;
namespace asio = boost::asio;

// One listening port.
//
// Threading: the acceptor, pauseTimer, pause and pending are used on the record's
// own context only (after the first wait is started); peerport, user and fd never
// change once the record is in the manager's table. closing is set on the gate
// thread by stopListen and read by the accept loop. The target can be changed by a
// later startListen on the gate thread while the accept callback reads it on the
// accept thread, so it sits behind its own lock.
struct LocalListenStru {
    LocalListenStru(IOService& io_, std::int32_t peerport_, const std::string& user_,
                    const std::string& localip_, std::int32_t localport_)
        : acceptor(io_),
          pauseTimer(io_),
          peerport(peerport_),
          user(user_),
          io(io_),
          figures(std::make_shared<port_gauge>(0)),
          target_{localip_, localport_} {}

    LocalListenStru(const LocalListenStru&) = delete;
    LocalListenStru& operator=(const LocalListenStru&) = delete;

    // The target address and port, read together.
    LocalTarget target() const {
        std::lock_guard<std::mutex> lock(targetMutex);
        return target_;
    }
    void setTarget(const std::string& localip, std::int32_t localport) {
        std::lock_guard<std::mutex> lock(targetMutex);
        target_.localip = localip;
        target_.localport = localport;
    }

    boost::asio::ip::tcp::acceptor acceptor;
    boost::asio::ip::tcp::endpoint endpoint;
    // The listening socket's descriptor, for stopListen's shutdown on the gate thread.
    int fd = -1;
    // Set by stopListen: the accept loop ends at its next step.
    std::atomic<bool> closing{false};
    // After an accept error: the pause's length and the timer that ends it.
    boost::asio::steady_timer pauseTimer;
    accept_pause pause{std::chrono::milliseconds(100), std::chrono::milliseconds(1000)};
    // The target port given when the port was opened: the accepted connections'
    // peer port, and the listenport of the accept log lines.
    const std::int32_t peerport;
    const std::string user;
    // Receives the next accepted socket.
    ConnectionPtr pending;
    IOService& io;
    // Its figures for the status; replaced once, before the record is shared, by
    // one that knows its port number.
    std::shared_ptr<port_gauge> figures;

private:
    mutable std::mutex targetMutex;
    LocalTarget target_;
};

namespace {

// Accepted connections over the process's life; its low 12 bits go into each
// connection's transaction id. Accept threads of all ports take values from it.
std::atomic<std::uint32_t> seq_high{0};

// The longest accept queue the system allows: a burst of connections waits there
// while the accepting thread is busy, instead of being dropped by the kernel.
int listenBacklog() {
    static const int backlog = [] {
        int n = 0;
        std::ifstream("/proc/sys/net/core/somaxconn") >> n;
        return n > 0 ? n : SOMAXCONN;
    }();
    return backlog;
}

// Whether address belongs to this host: loopback, the wildcard, or an address of
// one of its interfaces.
bool isLocalAddress(asio::ip::address address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    if (address.is_loopback() || address.is_unspecified()) return true;
    ifaddrs* all = nullptr;
    if (::getifaddrs(&all) != 0) return false;
    bool found = false;
    for (const ifaddrs* i = all; i != nullptr && !found; i = i->ifa_next) {
        if (i->ifa_addr == nullptr) continue;
        if (i->ifa_addr->sa_family == AF_INET && address.is_v4()) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
            found = ntohl(in->sin_addr.s_addr) == address.to_v4().to_uint();
        } else if (i->ifa_addr->sa_family == AF_INET6 && address.is_v6()) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
            asio::ip::address_v6::bytes_type bytes;
            std::copy(in6->sin6_addr.s6_addr, in6->sin6_addr.s6_addr + 16, bytes.begin());
            found = asio::ip::address_v6(bytes) == address.to_v6();
        }
    }
    ::freeifaddrs(all);
    return found;
}

// host:port, an IPv6 address in brackets; host may be a name.
std::string hostPort(const std::string& host, int port) {
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
           std::to_string(port);
}

}  // namespace

local_relay_mgr::local_relay_mgr()
    : stats(client_stats::instance()),
      iopool(3),
      registry(stats, iopool.getIOService()),
      callbacksRunning(0) {
    // Each context makes its descriptors (epoll, eventfd, timerfd) on its first socket
    // or timer. Make them now: the first connection on a context may otherwise be the
    // one accepted just as the process runs out of descriptors.
    for (std::size_t i = 0; i < iopool.size(); ++i) {
        asio::steady_timer warmUp(iopool.getIOService());
    }
    // The I/O threads start with SIGPIPE blocked: splice(2) into a socket the peer
    // has reset raises it (there is no MSG_NOSIGNAL for splice), and it must end
    // that tunnel, not the process, whatever disposition the program chose.
    sigset_t pipeSignal;
    sigset_t previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    iopool.open();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

local_relay_mgr::~local_relay_mgr() {
    // Threads first: from here on this is the only thread touching the contexts.
    iopool.stop();
    std::map<int, LocalListenStruPtr> oldListeners;
    {
        std::lock_guard<std::mutex> lock(mutex);
        oldListeners.swap(listeners);
        closing = true;
        awaiting.clear();
    }
    tunnel_registry::remains left = registry.close();
    // Sockets that linger after their tunnel go now, not when their time is up.
    for (auto& entry : left.lingering) {
        if (ConnectionPtr conn = entry.second.lock()) conn->endLinger();
    }
    for (auto& entry : oldListeners) {
        error_code ignored;
        entry.second->acceptor.close(ignored);
        entry.second->pauseTimer.cancel();
    }
    for (auto& entry : left.pairs) entry.second->closeTunnel();
    left.pairs.clear();
    oldListeners.clear();

    // Connections and records are held by the handlers of their aborted
    // operations, possibly on another context than their own. Run those handlers now,
    // so that nothing built on a context is still alive when the contexts are
    // destroyed one after the other.
    for (bool ran = true; ran;) {
        ran = false;
        for (std::size_t i = 0; i < iopool.size(); ++i) {
            IOService& io = iopool.getIOService();
            io.restart();
            if (io.poll() > 0) ran = true;
        }
    }
}

bool local_relay_mgr::startListen(int listenport, const std::string& user,
                                  const std::string& /*relayip*/, const int& /*relayport*/,
                                  const std::string& localip, const int& localport) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (draining) {
            LOG_STMT(Info, "") << "startListen|" << kv("listenport", listenport)
                               << kv("user", user) << kv("msg", "draining, not opened");
            return false;
        }
        auto it = listeners.find(listenport);
        if (it != listeners.end()) {
            const LocalTarget old = it->second->target();
            terminal_writer::print("port(%d) to (%s:%d)is already listening.\n", listenport,
                                   old.localip, old.localport);
            it->second->setTarget(localip, localport);
            return true;
        }
    }

    try {
        // A number past 65535 would wrap into another port (and 65536 into an
        // ephemeral one): the gate's number must name a port itself.
        if (listenport <= 0 || listenport > 65535) {
            throw std::out_of_range("listen port " + std::to_string(listenport) +
                                    " out of range");
        }
        std::string ip;
        {
            std::lock_guard<std::mutex> lock(mutex);
            ip = listenip.empty() ? "0.0.0.0" : listenip;
        }
        error_code ec;
        const asio::ip::address address = asio::ip::make_address(ip, ec);
        if (ec) throw std::invalid_argument("listen_ip \"" + ip + "\" is not an IP address");

        LocalListenStruPtr listener = std::make_shared<LocalListenStru>(
            iopool.getIOService(), localport, user, localip, localport);
        listener->figures = std::make_shared<port_gauge>(listenport);
        listener->endpoint =
            asio::ip::tcp::endpoint(address, static_cast<unsigned short>(listenport));
        listener->acceptor.open(listener->endpoint.protocol());
        listener->acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
        // Accepted sockets inherit no-delay from the listening one: set here once, not
        // on every connection.
        listener->acceptor.set_option(asio::ip::tcp::no_delay(true));
        listener->acceptor.bind(listener->endpoint);
        listener->acceptor.listen(listenBacklog());
        // Accepts run until the queue is empty: each one must return at once.
        listener->acceptor.non_blocking(true);
        listener->fd = listener->acceptor.native_handle();

        startAccept(listener);

        std::lock_guard<std::mutex> lock(mutex);
        if (draining) {
            // A drain that began while the port was being bound has closed every port
            // in the table, which this one was not yet in: it must not stay open.
            closeListener(listener);
            LOG_STMT(Info, "") << "startListen|" << kv("listenport", listenport)
                               << kv("user", user) << kv("msg", "draining, not opened");
            return false;
        }
        listeners[listenport] = listener;
        stats.setPortsOpen(listeners.size());
        LOG_STMT(Info, "") << "startListen|" << kv("listenport", listenport) << kv("user", user)
                           << kv("msg", "ok");
        return true;
    } catch (const std::exception& e) {
        LOG_STMT(Error, "") << "startListen|" << kv("listenport", listenport) << kv("user", user)
                            << kv("err", e.what()) << kv("msg", "start local port exception");
        terminal_writer::print("start listen exception| listenport=%d| err=%s|\n", listenport,
                               e.what());
    } catch (...) {
        LOG_STMT(Error, "") << "startListen|" << kv("listenport", listenport) << kv("user", user)
                            << kv("msg", "start local port unkown exception");
        terminal_writer::print("start listen unkown exception| listenport=%d| \n", listenport);
    }
    return false;
}

void local_relay_mgr::startAccept(LocalListenStruPtr listener) {
    // One wait per readiness, then every connection in the queue is taken at once.
    listener->acceptor.async_wait(
        asio::ip::tcp::acceptor::wait_read,
        std::bind(&local_relay_mgr::handleAccept, this, listener, std::placeholders::_1));
}

void local_relay_mgr::handleAccept(LocalListenStruPtr listener, const error_code& ec) {
    if (listener->closing || ec == asio::error::operation_aborted) {
        endAccepting(listener);
        return;
    }
    if (ec) {
        pauseAccepting(listener, ec);
        return;
    }
    for (;;) {
        if (!listener->pending) {
            try {
                // The connection lives on the listener's own context: its socket joins
                // this thread's reactor, and its tunnel's set-up and data phase run
                // here too, with the gate link's thread the only other one involved.
                // Ports spread over the pool, each on the context it was opened on.
                listener->pending = std::make_shared<local_relay_connection>(
                    listener->io, registry, "127.0.0.1", listener->peerport,
                    tunnelSettings()->timings);
            } catch (const boost::system::system_error& e) {
                pauseAccepting(listener, e.code());
                return;
            } catch (const std::exception&) {
                pauseAccepting(listener, asio::error::no_memory);
                return;
            }
        }
        error_code aec;
        listener->acceptor.accept(listener->pending->tcpSocket(), aec);
        if (aec == asio::error::would_block || aec == asio::error::try_again) break;
        if (aec) {
            // After stopListen's shutdown the socket no longer listens (EINVAL).
            if (listener->closing) {
                endAccepting(listener);
            } else {
                pauseAccepting(listener, aec);
            }
            return;
        }
        listener->pause.reset();
        ConnectionPtr conn;
        conn.swap(listener->pending);
        accepted(listener, conn);
    }
    startAccept(listener);
}

void local_relay_mgr::accepted(const LocalListenStruPtr& listener, const ConnectionPtr& conn) {
    const local_relay_connection::clock::time_point at = local_relay_connection::clock::now();
    stats.connectionAccepted();
    const std::uint32_t seq = seq_high.fetch_add(1);
    LocalAccepted what{util::GenTransID(15, static_cast<long>(conn->getCreateTime()), seq << 20, 0),
                       listener->user, listener->target()};
    conn->markAccepted(what.key, at);
    conn->setPortGauge(listener->figures);
    {
        // From here until the gate's flag makes it a tunnel, a drain waits for it.
        std::lock_guard<std::mutex> lock(mutex);
        if (!closing) {
            awaiting[conn.get()] = conn;
            if (awaiting.size() >= sweepAwaitingAt) {
                sweepAwaiting();
                sweepAwaitingAt = std::max<std::size_t>(64, 2 * awaiting.size());
            }
        }
    }
    listener->figures->accepted.fetch_add(1, std::memory_order_relaxed);
    LOG_STMT(Info, what.key) << "handleAccept|" << kv("listenport", listener->peerport)
                             << kv("msg", "ok");

    AcceptCallback cb;
    {
        std::lock_guard<std::mutex> lock(callbackMutex);
        if (!acceptcb) return;
        cb = acceptcb;
        ++callbacksRunning;
    }
    cb(what, conn);
    std::lock_guard<std::mutex> lock(callbackMutex);
    if (--callbacksRunning == 0) callbackIdle.notify_all();
}

void local_relay_mgr::pauseAccepting(const LocalListenStruPtr& listener, const error_code& ec) {
    // Typically out of descriptors (EMFILE, ENFILE) or memory. The connection stays
    // in the kernel's queue: wait for resources to come back instead of spinning on a
    // socket that stays readable, and never give the port up.
    const std::chrono::milliseconds pause = listener->pause.next();
    LOG_STMT(Error, "") << "handleAccept|" << kv("listenport", listener->peerport)
                        << kv("err", ec.value()) << kv("msg", ec.message())
                        << kv("pause_ms", pause.count());
    stats.acceptPaused();
    listener->pauseTimer.expires_after(pause);
    listener->pauseTimer.async_wait(
        std::bind(&local_relay_mgr::endPause, this, listener, std::placeholders::_1));
}

void local_relay_mgr::endPause(LocalListenStruPtr listener, const error_code& ec) {
    if (listener->closing || ec) {
        endAccepting(listener);
        return;
    }
    startAccept(listener);
}

void local_relay_mgr::endAccepting(const LocalListenStruPtr& listener) {
    // The port was closed: the loop's one expected ending.
    const error_code aborted = asio::error::operation_aborted;
    LOG_STMT(Error, "") << "handleAccept|" << kv("listenport", listener->peerport)
                        << kv("err", aborted.value()) << kv("msg", aborted.message());
}

void local_relay_mgr::closeListener(const LocalListenStruPtr& listener) {
    // The port is free when this returns, so that an open of the same port that
    // follows at once can bind it: shutting the socket down stops its listening here
    // and now (the queued connections are reset, as by a close), while the acceptor
    // object itself is only ever touched on its own context.
    listener->closing = true;
    ::shutdown(listener->fd, SHUT_RD);
    asio::dispatch(listener->io, [listener] {
        error_code ignored;
        listener->acceptor.close(ignored);
        listener->pauseTimer.cancel();
    });
}

void local_relay_mgr::stopListen(int listenport, const std::string& user) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = listeners.find(listenport);
    if (it == listeners.end()) return;
    LocalListenStruPtr listener = it->second;
    closeListener(listener);
    listeners.erase(it);
    stats.setPortsOpen(listeners.size());
    LOG_STMT(Info, "") << "stopListen|" << kv("listenport", listenport) << kv("user", user)
                       << kv("msg", "ok");
}

std::size_t local_relay_mgr::stopAllListening(const std::string& user) {
    std::vector<int> ports;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& entry : listeners) ports.push_back(entry.first);
    }
    for (const int port : ports) stopListen(port, user);
    return ports.size();
}

void local_relay_mgr::noticeStartRemote(const std::string& connflag,
                                        const std::string& relayip, const int& relayport,
                                        const ConnectionPtr& conn) {
    if (relayRefused(relayip, relayport)) {
        // The relay side would be accepted here as a new local connection, whose
        // tunnel would go to the same place: one connection would multiply until no
        // descriptor is left.
        LOG_STMT(Error, conn->getKey()) << "noticeStartRemote|" << kv("relayip", relayip)
                                        << kv("relayport", relayport)
                                        << kv("msg", "relay endpoint is one of this client's ports");
        stats.relayLoopRefused();
        closeUngranted(conn, "relay_loop");
        return;
    }
    std::shared_ptr<local_relay_pair> pair = std::make_shared<local_relay_pair>(
        conn->getKey(), registry, registry.settings(), &registry.relayNames());
    // Dialed early, conn lives on its own thread already: the pair sets it there.
    if (!conn->dialedEarly()) conn->setPair(pair);
    const std::shared_ptr<port_gauge>& port = conn->portGauge();
    pair->setGauge(std::make_shared<tunnel_gauge>(
        conn->getKey(), port ? port->listenport : 0,
        hostPort(relayip, relayport), tunnel_gauge::clock::now()));

    // The pair is in the table before its tunnel starts: a tunnel that ends at once
    // must find its entry to erase, or the entry would stay forever.
    {
        // From here it is a tunnel, in the registry: a drain counts it there.
        std::lock_guard<std::mutex> lock(mutex);
        awaiting.erase(conn.get());
    }
    // A replaced pair dies here; its tunnel runs on without reporting its end.
    registry.add(connflag, pair).reset();

    pair->startLocalFromListen(conn, relayip, relayport, connflag);
}

bool local_relay_mgr::dialEarly(const ConnectionPtr& conn, const std::string& relayip,
                                int relayport) {
    const std::shared_ptr<const tunnel_settings> settings = registry.settings();
    if (!settings->early_dial) return false;
    // What the granted tunnel would refuse is not dialed early either: it is refused
    // then, logged and counted as ever.
    if (!relay_setup::dialable(relayip, relayport) || relayRefused(relayip, relayport)) {
        return false;
    }
    // On conn's context, as the pair would make it; the flag is not known yet.
    const ConnectionPtr relaySide = std::make_shared<local_relay_connection>(
        false, conn->getIOService(), registry, settings->tls, nullptr, conn->getKey(),
        std::string(), relayip, relayport, settings->timings);
    relaySide->useProxy(settings->proxy);
    relaySide->useNameCache(&registry.relayNames());
    conn->dialEarly(relaySide);
    return true;
}

void local_relay_mgr::closeUngranted(const ConnectionPtr& conn, const char* why) {
    if (!conn->dialedEarly()) {
        conn->stop(false);
        return;
    }
    asio::post(conn->getIOService(), [conn, why] { conn->closeUngranted(why); });
}

bool local_relay_mgr::relayRefused(const std::string& ip, int port) { return isOwnPort(ip, port); }

void local_relay_mgr::useTls(std::shared_ptr<const tls_client_context> tls) {
    registry.changeSettings([&](tunnel_settings& next) { next.tls = std::move(tls); });
}

void local_relay_mgr::useProxy(const proxy_settings& proxy) {
    // One immutable copy that every tunnel shares, rather than a copy per tunnel.
    auto shared = proxy.enabled() ? std::make_shared<const proxy_settings>(proxy) : nullptr;
    registry.changeSettings([&](tunnel_settings& next) { next.proxy = std::move(shared); });
}

void local_relay_mgr::setTimings(const relay_timings& t) {
    registry.changeSettings([&](tunnel_settings& next) { next.timings = t; });
}

void local_relay_mgr::setSplice(bool on) {
    registry.changeSettings([&](tunnel_settings& next) { next.splice = on; });
}

void local_relay_mgr::setEarlyDial(bool on) {
    registry.changeSettings([&](tunnel_settings& next) { next.early_dial = on; });
}

void local_relay_mgr::setAcceptCallback(AcceptCallback cb) {
    std::unique_lock<std::mutex> lock(callbackMutex);
    acceptcb = std::move(cb);
    // Calls that began before the change may still use what the old callback refers
    // to. Once it is removed no new call starts, so this wait always ends.
    callbackIdle.wait(lock, [this] { return callbacksRunning == 0; });
}

void local_relay_mgr::setListenAddress(const std::string& ip) {
    std::lock_guard<std::mutex> lock(mutex);
    listenip = ip;
}

bool local_relay_mgr::isOwnPort(const std::string& ip, int port) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (listeners.count(port) == 0) return false;
    }
    asio::ip::address address;
    // A relay by name is not looked up here (that would block the caller's thread):
    // the relay side resolves it.
    return dialer::numericAddress(ip, address) && isLocalAddress(address);
}

bool local_relay_mgr::isListening(int listenport) {
    std::lock_guard<std::mutex> lock(mutex);
    return listeners.count(listenport) != 0;
}

void local_relay_mgr::refused(const ConnectionPtr& conn) {
    if (const std::shared_ptr<port_gauge>& port = conn->portGauge()) {
        port->refused.fetch_add(1, std::memory_order_relaxed);
    }
}

void local_relay_mgr::sweepAwaiting() {
    for (auto it = awaiting.begin(); it != awaiting.end();) {
        it = it->second.expired() ? awaiting.erase(it) : std::next(it);
    }
}

std::size_t local_relay_mgr::drain() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        draining = true;
    }
    return stopAllListening("drain");
}

local_relay_mgr::view local_relay_mgr::snapshot() {
    const auto now = std::chrono::steady_clock::now();
    view v;
    std::map<int, std::size_t> open;
    registry.walk(
        [&](const std::string&, const local_relay_pair& pair) {
            const std::shared_ptr<tunnel_gauge>& g = pair.gauge();
            if (!g) return;
            ++open[g->listenport];
            view::tunnel t;
            t.key = g->key;
            t.listenport = g->listenport;
            t.relay = g->relay;
            t.age = now - g->since;
            t.toRelay = g->toRelay();
            t.fromRelay = g->fromRelay();
            t.path = g->path();
            v.tunnels.push_back(std::move(t));
        },
        [&](const std::string& key, tunnel_registry::clock::time_point since,
            const std::weak_ptr<local_relay_connection>&) {
            v.lingering.push_back(view::lingerer{key, now - since});
        });
    std::lock_guard<std::mutex> lock(mutex);
    v.draining = draining;
    sweepAwaiting();
    v.awaitingFlag = awaiting.size();
    for (const auto& entry : listeners) {
        view::port p;
        p.listenport = entry.first;
        p.target = entry.second->target();
        p.tunnelsOpen = open[entry.first];
        p.accepted = entry.second->figures->accepted.load(std::memory_order_relaxed);
        p.refused = entry.second->figures->refused.load(std::memory_order_relaxed);
        v.ports.push_back(std::move(p));
    }
    std::stable_sort(v.tunnels.begin(), v.tunnels.end(),
                     [](const view::tunnel& a, const view::tunnel& b) { return a.age > b.age; });
    std::stable_sort(v.lingering.begin(), v.lingering.end(),
                     [](const view::lingerer& a, const view::lingerer& b) { return a.age > b.age; });
    return v;
}
