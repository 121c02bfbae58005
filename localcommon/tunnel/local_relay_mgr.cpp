#include "tunnel/local_relay_mgr.h"

#include <ifaddrs.h>
#include <pthread.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <exception>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fcntl.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "dial/dialer.h"
#include "net/accept_pause.h"
#include "net/accept_spread.h"
#include "pump/burst_trim.h"
#include "tunnel/local_relay_pair.h"
#include "log/loghelper.h"
#include "log/terminal_writer.h"
#include "process/util.h"

using boost::system::error_code;
using loghelper::kv;
namespace asio = boost::asio;

// One context's watch on a port's listening socket: a descriptor of its own for the
// one socket (the first the socket's, the others dup()s of it, so no other process
// can join the port as SO_REUSEPORT would let it), in that context's reactor, and
// the state of the accept loop there. Every context of the port finds the socket
// readable; the first to accept takes what is queued and the others find it empty.
//
// Threading: everything here is used on io's thread only, once the loop has started.
struct LocalAcceptor {
    explicit LocalAcceptor(IOService& io_) : acceptor(io_), pauseTimer(io_), io(io_) {}

    LocalAcceptor(const LocalAcceptor&) = delete;
    LocalAcceptor& operator=(const LocalAcceptor&) = delete;

    boost::asio::ip::tcp::acceptor acceptor;
    // After an accept error: the pause's length and the timer that ends it.
    boost::asio::steady_timer pauseTimer;
    accept_pause pause{std::chrono::milliseconds(100), std::chrono::milliseconds(1000)};
    // Receives the next socket accepted here.
    ConnectionPtr pending;
    IOService& io;
};

// One listening port.
//
// Threading: each of acceptors is used on its own context only (after the first
// wait is started); the vector itself, endpoint, peerport, user and fd never change
// once the record is in the manager's table. closing is set on the gate thread by
// stopListen and read by the accept loops; loopsRunning counts the loops not yet
// ended, on their threads. The target can be changed by a later startListen on the
// gate thread while the accept callback reads it on an accept thread, so it sits
// behind its own lock.
struct LocalListenStru {
    LocalListenStru(std::int32_t peerport_, const std::string& user_,
                    const std::string& localip_, std::int32_t localport_)
        : peerport(peerport_),
          user(user_),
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

    // The contexts watching the port, the first on the socket's own descriptor.
    std::vector<std::unique_ptr<LocalAcceptor>> acceptors;
    boost::asio::ip::tcp::endpoint endpoint;
    // The listening socket's descriptor, for stopListen's shutdown on the gate thread.
    int fd = -1;
    // Set by stopListen: the accept loops end at their next step.
    std::atomic<bool> closing{false};
    // Accept loops that have not ended; the last to end logs the port's end.
    std::atomic<std::size_t> loopsRunning{0};
    // The target port given when the port was opened: the accepted connections'
    // peer port, and the listenport of the accept log lines.
    const std::int32_t peerport;
    const std::string user;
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
      guard(stats, [this](const asio::ip::tcp::endpoint& e) {
          return isOwnPort(e.address(), e.port());
      }),
      iopool(3),
      registry(stats, iopool.getIOService()),
      acceptContexts(accept_spread::contexts(accept_spread::usableCpus(), iopool.size())),
      callbacksRunning(0) {
    registry.changeSettings([this](tunnel_settings& next) { next.guard = &guard; });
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
    if (claimTimer) claimTimer->cancel();
    tunnel_registry::remains left = registry.close();
    // Sockets that linger after their tunnel go now, not when their time is up.
    for (auto& entry : left.lingering) {
        if (ConnectionPtr conn = entry.second.lock()) conn->endLinger();
    }
    for (auto& entry : oldListeners) {
        for (auto& watch : entry.second->acceptors) {
            error_code ignored;
            watch->acceptor.close(ignored);
            watch->pauseTimer.cancel();
        }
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
        auto adopted = unclaimed.find(listenport);
        if (adopted != unclaimed.end() && it != listeners.end() && it->second == adopted->second) {
            // A port the previous instance handed over: no bind, and its queue, where
            // connections have waited meanwhile, is accepted from now.
            LocalListenStruPtr listener = adopted->second;
            unclaimed.erase(adopted);
            listener->setTarget(localip, localport);
            // The start let the store's copy go; the supervisor keeps it again.
            supervised.opened(listenport, listener->fd, user, localip, localport);
            listener->loopsRunning = listener->acceptors.size();
            for (std::size_t i = 0; i < listener->acceptors.size(); ++i) {
                asio::dispatch(listener->acceptors[i]->io,
                               [this, listener, i] { startAccept(listener, i); });
            }
            LOG_STMT(Info, "") << "startListen|" << kv("listenport", listenport)
                               << kv("user", user) << kv("msg", "adopted");
            return true;
        }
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
        std::size_t spread;
        {
            std::lock_guard<std::mutex> lock(mutex);
            ip = listenip.empty() ? "0.0.0.0" : listenip;
            spread = acceptContexts;
        }
        error_code ec;
        const asio::ip::address address = asio::ip::make_address(ip, ec);
        if (ec) throw std::invalid_argument("listen_ip \"" + ip + "\" is not an IP address");

        LocalListenStruPtr listener =
            std::make_shared<LocalListenStru>(localport, user, localip, localport);
        listener->figures = std::make_shared<port_gauge>(listenport);
        // Ports start on the contexts in turn, so that several quiet ports share the
        // threads out as before; a busy one is watched from its neighbours too.
        const std::size_t first = iopool.nextPosition();
        for (std::size_t i = 0; i < spread; ++i) {
            listener->acceptors.push_back(std::make_unique<LocalAcceptor>(iopool.at(first + i)));
        }
        asio::ip::tcp::acceptor& listening = listener->acceptors.front()->acceptor;
        listener->endpoint =
            asio::ip::tcp::endpoint(address, static_cast<unsigned short>(listenport));
        listening.open(listener->endpoint.protocol());
        listening.set_option(asio::ip::tcp::acceptor::reuse_address(true));
        // Accepted sockets inherit no-delay from the listening one: set here once, not
        // on every connection.
        listening.set_option(asio::ip::tcp::no_delay(true));
        listening.bind(listener->endpoint);
        listening.listen(listenBacklog());
        listener->fd = listening.native_handle();
        for (std::size_t i = 1; i < listener->acceptors.size(); ++i) {
            const int copy = ::fcntl(listener->fd, F_DUPFD_CLOEXEC, 0);
            if (copy < 0) {
                throw boost::system::system_error(error_code(errno, boost::system::system_category()),
                                                  "dup");
            }
            listener->acceptors[i]->acceptor.assign(listener->endpoint.protocol(), copy, ec);
            if (ec) {
                ::close(copy);
                throw boost::system::system_error(ec, "assign");
            }
        }
        for (auto& watch : listener->acceptors) {
            // Accepts run until the queue is empty: each one must return at once. Asio
            // keeps this per object, though the descriptors share the flag.
            watch->acceptor.non_blocking(true);
        }
        listener->loopsRunning = listener->acceptors.size();
        for (std::size_t i = 0; i < listener->acceptors.size(); ++i) startAccept(listener, i);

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
        supervised.opened(listenport, listener->fd, user, localip, localport);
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

void local_relay_mgr::startAccept(LocalListenStruPtr listener, std::size_t watch) {
    // One wait per readiness, then every connection in the queue is taken at once.
    listener->acceptors[watch]->acceptor.async_wait(
        asio::ip::tcp::acceptor::wait_read,
        std::bind(&local_relay_mgr::handleAccept, this, listener, watch, std::placeholders::_1));
}

void local_relay_mgr::handleAccept(LocalListenStruPtr listener, std::size_t watch,
                                   const error_code& ec) {
    if (listener->closing || ec == asio::error::operation_aborted) {
        endAccepting(listener);
        return;
    }
    if (ec) {
        pauseAccepting(listener, watch, ec);
        return;
    }
    LocalAcceptor& here = *listener->acceptors[watch];
    for (;;) {
        if (!here.pending) {
            try {
                // The connection lives on the context that accepts it: its socket joins
                // this thread's reactor, and its tunnel's set-up and data phase run
                // here too, with the gate link's thread the only other one involved.
                here.pending = std::make_shared<local_relay_connection>(
                    here.io, registry, "127.0.0.1", listener->peerport,
                    tunnelSettings()->timings);
            } catch (const boost::system::system_error& e) {
                pauseAccepting(listener, watch, e.code());
                return;
            } catch (const std::exception&) {
                pauseAccepting(listener, watch, asio::error::no_memory);
                return;
            }
        }
        error_code aec;
        here.acceptor.accept(here.pending->tcpSocket(), aec);
        // Another context of the port may have taken what was queued.
        if (aec == asio::error::would_block || aec == asio::error::try_again) break;
        if (aec) {
            // After stopListen's shutdown the socket no longer listens (EINVAL).
            if (listener->closing) {
                endAccepting(listener);
            } else {
                pauseAccepting(listener, watch, aec);
            }
            return;
        }
        here.pause.reset();
        ConnectionPtr conn;
        conn.swap(here.pending);
        accepted(listener, conn);
    }
    startAccept(listener, watch);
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

void local_relay_mgr::pauseAccepting(const LocalListenStruPtr& listener, std::size_t watch,
                                     const error_code& ec) {
    // Typically out of descriptors (EMFILE, ENFILE) or memory. The connection stays
    // in the kernel's queue: wait for resources to come back instead of spinning on a
    // socket that stays readable, and never give the port up.
    LocalAcceptor& here = *listener->acceptors[watch];
    const std::chrono::milliseconds pause = here.pause.next();
    LOG_STMT(Error, "") << "handleAccept|" << kv("listenport", listener->peerport)
                        << kv("err", ec.value()) << kv("msg", ec.message())
                        << kv("pause_ms", pause.count());
    stats.acceptPaused();
    here.pauseTimer.expires_after(pause);
    here.pauseTimer.async_wait(
        std::bind(&local_relay_mgr::endPause, this, listener, watch, std::placeholders::_1));
}

void local_relay_mgr::endPause(LocalListenStruPtr listener, std::size_t watch,
                               const error_code& ec) {
    if (listener->closing || ec) {
        endAccepting(listener);
        return;
    }
    startAccept(listener, watch);
}

void local_relay_mgr::endAccepting(const LocalListenStruPtr& listener) {
    // The port was closed: the loops' one expected ending, told once for the port.
    if (listener->loopsRunning.fetch_sub(1) != 1) return;
    const error_code aborted = asio::error::operation_aborted;
    LOG_STMT(Error, "") << "handleAccept|" << kv("listenport", listener->peerport)
                        << kv("err", aborted.value()) << kv("msg", aborted.message());
}

void local_relay_mgr::closeListener(const LocalListenStruPtr& listener) {
    // The port is free when this returns, so that an open of the same port that
    // follows at once can bind it: shutting the socket down stops its listening here
    // and now for every descriptor of it (the queued connections are reset, as by a
    // close), so no context accepts on it any more, while each acceptor object is
    // only ever touched on its own context.
    listener->closing = true;
    ::shutdown(listener->fd, SHUT_RD);
    for (std::size_t i = 0; i < listener->acceptors.size(); ++i) {
        asio::dispatch(listener->acceptors[i]->io, [listener, i] {
            LocalAcceptor& watch = *listener->acceptors[i];
            error_code ignored;
            watch.acceptor.close(ignored);
            watch.pauseTimer.cancel();
        });
    }
}

void local_relay_mgr::stopListen(int listenport, const std::string& user) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = listeners.find(listenport);
    if (it == listeners.end()) return;
    LocalListenStruPtr listener = it->second;
    closeListener(listener);
    listeners.erase(it);
    unclaimed.erase(listenport);
    stats.setPortsOpen(listeners.size());
    supervised.closed(listenport);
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

std::size_t local_relay_mgr::stopOrderedListening(const std::string& user) {
    std::vector<int> ports;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& entry : listeners) {
            if (unclaimed.count(entry.first) == 0) ports.push_back(entry.first);
        }
    }
    for (const int port : ports) stopListen(port, user);
    return ports.size();
}

void local_relay_mgr::noticeStartRemote(const std::string& connflag,
                                        const std::string& relayip, const int& relayport,
                                        const ConnectionPtr& conn) {
    {
        bool carried = true;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (handingOver) {
                awaiting.erase(conn.get());
                carried = false;
            } else {
                ++startsRunning;
            }
        }
        if (!carried) {
            // The instance is handing over: a tunnel that has not begun is not
            // carried, and its program sees its connection end unused, as at any stop.
            closeUngranted(conn, "stopping");
            return;
        }
    }
    struct started {
        local_relay_mgr& mgr;
        ~started() {
            std::lock_guard<std::mutex> lock(mgr.mutex);
            if (--mgr.startsRunning == 0) mgr.startsIdle.notify_all();
        }
    } done{*this};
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
    const std::shared_ptr<const tunnel_settings> settings = registry.settings();
    if (notAllowed(*settings, relayip, relayport)) {
        // Before any connect: the gate may not send tunnels there. A name is judged
        // after its lookup, by the relay side.
        guard.refused(conn->getKey(), hostPort(relayip, relayport), hostPort(relayip, relayport),
                      relay_guard::verdict::not_allowed);
        // A reload may have changed the list since conn dialed early: then conn lives
        // on its own thread, and is closed there.
        closeUngranted(conn, "not_allowed");
        return;
    }
    std::shared_ptr<local_relay_pair> pair = std::make_shared<local_relay_pair>(
        conn->getKey(), registry, settings, &registry.relayNames());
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
    if (!relay_setup::dialable(relayip, relayport) || relayRefused(relayip, relayport) ||
        notAllowed(*settings, relayip, relayport)) {
        return false;
    }
    // On conn's context, as the pair would make it; the flag is not known yet.
    const ConnectionPtr relaySide = std::make_shared<local_relay_connection>(
        false, conn->getIOService(), registry, settings->tls, nullptr, conn->getKey(),
        std::string(), relayip, relayport, settings->timings);
    relaySide->useProxy(settings->proxy);
    relaySide->useNameCache(&registry.relayNames());
    relaySide->useGuard(settings->guard, settings->allow);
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

bool local_relay_mgr::notAllowed(const tunnel_settings& settings, const std::string& ip,
                                 int port) {
    asio::ip::address numeric;
    // A name is judged after its lookup, by the relay side.
    return dialer::numericAddress(ip, numeric) && port > 0 && port <= 65535 &&
           guard.judge(settings.allow.get(),
                       asio::ip::tcp::endpoint(numeric, static_cast<unsigned short>(port))) ==
               relay_guard::verdict::not_allowed;
}

void local_relay_mgr::useTls(std::shared_ptr<const tls_client_context> tls) {
    registry.changeSettings([&](tunnel_settings& next) { next.tls = std::move(tls); });
}

void local_relay_mgr::useProxy(const proxy_settings& proxy) {
    // One immutable copy that every tunnel shares, rather than a copy per tunnel.
    auto shared = proxy.enabled() ? std::make_shared<const proxy_settings>(proxy) : nullptr;
    registry.changeSettings([&](tunnel_settings& next) { next.proxy = std::move(shared); });
}

void local_relay_mgr::useRelayAllow(const endpoint_allow_list& allow) {
    auto shared = allow.empty() ? nullptr : std::make_shared<const endpoint_allow_list>(allow);
    registry.changeSettings([&](tunnel_settings& next) { next.allow = std::move(shared); });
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

void local_relay_mgr::setCpuCount(std::size_t cpus) {
    const std::size_t contexts =
        accept_spread::contexts(cpus != 0 ? cpus : accept_spread::usableCpus(), iopool.size());
    std::lock_guard<std::mutex> lock(mutex);
    acceptContexts = contexts;
}

bool local_relay_mgr::isOwnPort(const std::string& ip, int port) {
    asio::ip::address address;
    // A relay by name is not looked up here (that would block the caller's thread):
    // the relay side checks each address of it after the lookup (relay_guard).
    return dialer::numericAddress(ip, address) && isOwnPort(address, port);
}

bool local_relay_mgr::isOwnPort(const asio::ip::address& address, int port) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (listeners.count(port) == 0) return false;
    }
    return isLocalAddress(address);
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

// ---- the hand-over ---------------------------------------------------------------------

namespace {

int intOption(int fd, int level, int name) {
    int value = -1;
    socklen_t length = sizeof value;
    if (::getsockopt(fd, level, name, &value, &length) != 0) return -1;
    return value;
}

// The local address's family and port of a TCP socket; false when it is none.
bool tcpAddress(int fd, int& port) {
    sockaddr_storage own{};
    socklen_t length = sizeof own;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &length) != 0) return false;
    if (own.ss_family == AF_INET) {
        port = ntohs(reinterpret_cast<const sockaddr_in*>(&own)->sin_port);
    } else if (own.ss_family == AF_INET6) {
        port = ntohs(reinterpret_cast<const sockaddr_in6*>(&own)->sin6_port);
    } else {
        return false;
    }
    return intOption(fd, SOL_SOCKET, SO_TYPE) == SOCK_STREAM;
}

// A connected TCP socket (a tunnel's side), or why not.
std::string notAConnection(int fd, const char* what) {
    int port = 0;
    if (fd < 0) return std::string(what) + " missing";
    if (!tcpAddress(fd, port)) return std::string(what) + " is no TCP socket";
    if (intOption(fd, SOL_SOCKET, SO_ACCEPTCONN) != 0) return std::string(what) + " listens";
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
        return std::string(what) + " is not connected";
    }
    return std::string();
}

std::string notAPipe(int fd, const char* what) {
    if (fd < 0) return std::string();
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return std::string(what) + " is no pipe";
    return std::string();
}

}  // namespace

local_relay_mgr::frozen local_relay_mgr::freezeForHandover(std::size_t room) {
    frozen out;
    {
        // A tunnel the gate thread is making now is made whole first; none starts after.
        std::unique_lock<std::mutex> lock(mutex);
        handingOver = true;
        startsIdle.wait(lock, [this] { return startsRunning == 0; });
    }
    // From here on no handler runs: every move is either over or waiting, and what a
    // waiting move holds is in its pipe or buffer.
    iopool.stop();
    std::map<int, LocalListenStruPtr> ports;
    {
        std::lock_guard<std::mutex> lock(mutex);
        ports.swap(listeners);
        unclaimed.clear();
        stats.setPortsOpen(0);
    }
    std::map<int, std::string> users;
    for (auto& entry : ports) {
        const LocalListenStruPtr& listener = entry.second;
        if (room == 0) {
            // No room: it closes at this object's end, as at any stop.
            std::lock_guard<std::mutex> lock(mutex);
            listeners[entry.first] = listener;
            continue;
        }
        // Accepting stops here; what connects meanwhile waits in the socket's queue,
        // which goes on with the socket.
        listener->closing = true;
        for (auto& watch : listener->acceptors) watch->pauseTimer.cancel();
        frozen_port port;
        port.listenport = entry.first;
        port.user = listener->user;
        const LocalTarget target = listener->target();
        port.targetIp = target.localip;
        port.targetPort = target.localport;
        error_code ec;
        port.fd = listener->acceptors.front()->acceptor.release(ec);
        if (ec) continue;
        // The other contexts' copies of the descriptor go with this instance.
        for (std::size_t i = 1; i < listener->acceptors.size(); ++i) {
            error_code ignored;
            listener->acceptors[i]->acceptor.close(ignored);
        }
        users[entry.first] = listener->user;
        out.ports.push_back(std::move(port));
        --room;
    }

    struct candidate {
        std::string connflag;
        tunnel_gauge::clock::time_point since;
        std::size_t descriptors;
    };
    std::vector<candidate> carriable;
    registry.walk(
        [&](const std::string& connflag, const local_relay_pair& pair) {
            if (pair.carriable()) {
                const auto since = pair.gauge() ? pair.gauge()->since : tunnel_gauge::clock::now();
                carriable.push_back({connflag, since, pair.handoverDescriptors()});
            } else {
                ++out.notCarried;
            }
        },
        [](const std::string&, tunnel_registry::clock::time_point,
           const std::weak_ptr<local_relay_connection>&) {});
    // The longest-lived first: they have the most to lose.
    std::stable_sort(carriable.begin(), carriable.end(),
                     [](const candidate& a, const candidate& b) { return a.since < b.since; });
    std::vector<std::string> flags;
    for (const candidate& c : carriable) {
        if (c.descriptors > room) {
            ++out.leftOut;
            continue;
        }
        room -= c.descriptors;
        flags.push_back(c.connflag);
    }
    for (const std::string& connflag : flags) {
        std::shared_ptr<local_relay_pair> pair = registry.take(connflag);
        if (!pair) continue;
        frozen_tunnel t;
        if (!pair->freeze(t)) {
            // Ends at this object's end, as at any stop.
            registry.add(connflag, pair).reset();
            ++out.notCarried;
            continue;
        }
        t.user = users[t.listenport];
        out.tunnels.push_back(std::move(t));
    }
    std::stable_sort(out.tunnels.begin(), out.tunnels.end(),
                     [](const frozen_tunnel& a, const frozen_tunnel& b) { return a.age > b.age; });
    return out;
}

std::size_t local_relay_mgr::settleForHandover(std::chrono::milliseconds limit) {
    // How many ports have stopped accepting, on their own threads.
    auto quiet = std::make_shared<std::atomic<std::size_t>>(0);
    std::size_t ports = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& entry : listeners) {
            const LocalListenStruPtr listener = entry.second;
            listener->closing = true;
            // Every context of the port, each on its own thread. Not shut down: the
            // socket listens on, for the next instance.
            for (std::size_t i = 0; i < listener->acceptors.size(); ++i) {
                ++ports;
                asio::post(listener->acceptors[i]->io, [listener, i, quiet] {
                    LocalAcceptor& watch = *listener->acceptors[i];
                    error_code ignored;
                    watch.acceptor.cancel(ignored);
                    watch.pauseTimer.cancel();
                    quiet->fetch_add(1);
                });
            }
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Until every port has stopped accepting, a connection may still join.
        std::size_t waiting = ports - std::min(ports, quiet->load());
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (const auto& entry : awaiting) waiting += entry.second.expired() ? 0 : 1;
        }
        registry.walk(
            [&waiting](const std::string&, const local_relay_pair& pair) {
                if (pair.gauge() && pair.gauge()->settingUp()) ++waiting;
            },
            [](const std::string&, tunnel_registry::clock::time_point,
               const std::weak_ptr<local_relay_connection>&) {});
        if (waiting == 0 || std::chrono::steady_clock::now() >= deadline) return waiting;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

bool local_relay_mgr::adoptListen(int fd, int listenport, const std::string& user,
                                  const LocalTarget& target, std::string& error) {
    int port = 0;
    if (!tcpAddress(fd, port)) {
        error = "no TCP socket";
        return false;
    }
    if (intOption(fd, SOL_SOCKET, SO_ACCEPTCONN) != 1) {
        error = "not listening";
        return false;
    }
    if (port != listenport) {
        error = "bound to port " + std::to_string(port) + ", not " + std::to_string(listenport);
        return false;
    }
    LocalListenStruPtr listener = std::make_shared<LocalListenStru>(
        target.localport, user, target.localip, target.localport);
    listener->figures = std::make_shared<port_gauge>(listenport);
    std::size_t spread;
    {
        std::lock_guard<std::mutex> lock(mutex);
        spread = acceptContexts;
    }
    // Watched from as many contexts as a port opened here would be.
    const std::size_t first = iopool.nextPosition();
    for (std::size_t i = 0; i < spread; ++i) {
        listener->acceptors.push_back(std::make_unique<LocalAcceptor>(iopool.at(first + i)));
    }
    sockaddr_storage own{};
    socklen_t length = sizeof own;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &length);
    const asio::ip::tcp protocol =
        own.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
    asio::ip::tcp::acceptor& listening = listener->acceptors.front()->acceptor;
    error_code ec;
    listening.assign(protocol, fd, ec);
    if (!ec) listener->endpoint = listening.local_endpoint(ec);
    for (std::size_t i = 1; !ec && i < listener->acceptors.size(); ++i) {
        const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) {
            ec = error_code(errno, boost::system::system_category());
            break;
        }
        listener->acceptors[i]->acceptor.assign(protocol, copy, ec);
        if (ec) ::close(copy);
    }
    for (auto& watch : listener->acceptors) {
        if (!ec && watch->acceptor.is_open()) watch->acceptor.non_blocking(true, ec);
    }
    // The caller keeps fd on a failure; the copies close with the record.
    const auto giveBack = [&listening] {
        error_code ignored;
        if (listening.is_open()) listening.release(ignored);
    };
    if (ec) {
        giveBack();
        error = ec.message();
        return false;
    }
    listener->fd = fd;
    std::lock_guard<std::mutex> lock(mutex);
    if (listeners.count(listenport) != 0) {
        giveBack();
        error = "port already open";
        return false;
    }
    listeners[listenport] = listener;
    unclaimed[listenport] = listener;
    stats.setPortsOpen(listeners.size());
    LOG_STMT(Info, "") << "adoptListen|" << kv("listenport", listenport) << kv("user", user)
                       << kv("msg", "ok");
    return true;
}

bool local_relay_mgr::resumeTunnel(frozen_tunnel& t, std::string& error) {
    for (const std::string& why :
         {notAConnection(t.localFd, "local socket"), notAConnection(t.relayFd, "relay socket"),
          notAPipe(t.toRelayPipe, "pipe towards the relay"),
          notAPipe(t.fromRelayPipe, "pipe from the relay")}) {
        if (!why.empty()) {
            error = why;
            return false;
        }
    }
    std::shared_ptr<local_relay_pair> pair = std::make_shared<local_relay_pair>(
        t.key, registry, registry.settings(), &registry.relayNames());
    auto gauge = std::make_shared<tunnel_gauge>(t.key, t.listenport, t.relay,
                                                tunnel_gauge::clock::now() - t.age);
    gauge->carried(true, t.toRelayBytes);
    gauge->carried(false, t.fromRelayBytes);
    pair->setGauge(gauge);
    // In the table before it runs, as every tunnel: its end must find its entry.
    registry.add(t.connflag, pair).reset();
    return pair->resume(iopool.getIOService(), t, error);
}

void local_relay_mgr::loggedIn(std::chrono::milliseconds window) {
    std::lock_guard<std::mutex> lock(mutex);
    if (claimWindowStarted || unclaimed.empty()) return;
    claimWindowStarted = true;
    claimTimer = std::make_unique<asio::steady_timer>(iopool.getIOService());
    claimTimer->expires_after(window);
    claimTimer->async_wait(
        std::bind(&local_relay_mgr::closeUnclaimed, this, std::placeholders::_1));
}

std::size_t local_relay_mgr::unclaimedCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return unclaimed.size();
}

void local_relay_mgr::closeUnclaimed(const error_code& ec) {
    if (ec) return;
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& entry : unclaimed) {
        auto it = listeners.find(entry.first);
        if (it == listeners.end() || it->second != entry.second) continue;
        closeListener(entry.second);
        listeners.erase(it);
        LOG_STMT(Info, "") << "stopListen|" << kv("listenport", entry.first)
                           << kv("user", entry.second->user)
                           << kv("msg", "inherited port not claimed after the login");
    }
    unclaimed.clear();
    stats.setPortsOpen(listeners.size());
}
