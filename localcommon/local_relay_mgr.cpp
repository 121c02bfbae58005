#include "local_relay_mgr.h"

#include <atomic>
#include <exception>
#include <functional>
#include <stdexcept>

#include <boost/asio/dispatch.hpp>

#include "local_relay_pair.h"
#include "loghelper.h"
#include "terminal_writer.h"
#include "util.h"

using boost::system::error_code;
using loghelper::kv;
namespace asio = boost::asio;

namespace {

// Accepted connections over the process's life; its low 12 bits go into each
// connection's transaction id. Accept threads of all ports take values from it.
std::atomic<std::uint32_t> seq_high{0};

}  // namespace

local_relay_mgr::local_relay_mgr()
    : stats(Singleton<client_stats>::instance()),
      iopool(3),
      resolver(iopool.getIOService()),
      sslenabled(false),
      sslctx(asio::ssl::context::tls) {
    sslctx.set_options(asio::ssl::context::no_compression);
    // OpenSSL 1.1 and later lock for themselves: no thread callbacks to install.
    iopool.open();
}

local_relay_mgr::~local_relay_mgr() {
    // Threads first: from here on this is the only thread touching the contexts.
    iopool.stop();
    std::map<std::string, std::shared_ptr<local_relay_pair>> oldPairs;
    std::map<int, LocalListenStruPtr> oldListeners;
    {
        std::lock_guard<std::mutex> lock(mutex);
        oldPairs.swap(pairs);
        oldListeners.swap(listeners);
    }
    for (auto& entry : oldListeners) {
        error_code ignored;
        entry.second->acceptor.close(ignored);
    }
    for (auto& entry : oldPairs) entry.second->closeTunnel();
    oldPairs.clear();
    oldListeners.clear();

    // Connections, records and strands are held by the handlers of their aborted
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
        // The resolver would wrap a number past 65535 into another port (and 65536
        // into an ephemeral one): the gate's number must name a port itself.
        if (listenport <= 0 || listenport > 65535) {
            throw std::out_of_range("listen port " + std::to_string(listenport) +
                                    " out of range");
        }
        LocalListenStruPtr listener = std::make_shared<LocalListenStru>(
            iopool.getIOService(), localport, user, localip, localport);

        // The port as plain decimal whatever the process locale says.
        const asio::ip::tcp::resolver::results_type results = resolver.resolve(
            "0.0.0.0", std::to_string(listenport), asio::ip::tcp::resolver::address_configured);
        listener->endpoint = results.begin()->endpoint();

        listener->acceptor.open(listener->endpoint.protocol());
        listener->acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
        listener->acceptor.bind(listener->endpoint);
        listener->acceptor.listen(128);

        startAccept(listener);

        std::lock_guard<std::mutex> lock(mutex);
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
    // Connections spread over the pool independently of the listener's context.
    listener->pending = std::make_shared<local_relay_connection>(
        iopool.getIOService(), nullptr, nullptr, "127.0.0.1", listener->peerport, getTimings());
    listener->acceptor.async_accept(
        listener->pending->tcpSocket(),
        std::bind(&local_relay_mgr::handleAccept, this, listener, std::placeholders::_1));
}

void local_relay_mgr::handleAccept(LocalListenStruPtr listener, const error_code& ec) {
    if (ec) {
        // Also the end of a port closed by stopListen. The port accepts no more.
        LOG_STMT(Error, "") << "handleAccept|" << kv("listenport", listener->peerport)
                            << kv("err", ec.value()) << kv("msg", ec.message());
        return;
    }
    const ConnectionPtr conn = listener->pending;
    conn->acceptedAt = local_relay_connection::clock::now();
    stats.connectionAccepted();
    const std::uint32_t seq = seq_high.fetch_add(1);
    conn->key = util::GenTransID(15, static_cast<long>(conn->createtime), seq << 20, 0);
    LOG_STMT(Info, conn->key) << "handleAccept|" << kv("listenport", listener->peerport)
                              << kv("msg", "ok");

    AcceptCallback cb;
    {
        std::lock_guard<std::mutex> lock(mutex);
        cb = acceptcb;
    }
    if (cb) cb(listener, conn);

    startAccept(listener);
}

void local_relay_mgr::stopListen(int listenport, const std::string& user) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = listeners.find(listenport);
    if (it == listeners.end()) return;
    // The acceptor is only ever touched on its own context.
    LocalListenStruPtr listener = it->second;
    asio::dispatch(listener->io, [listener] {
        error_code ignored;
        listener->acceptor.close(ignored);
    });
    listeners.erase(it);
    stats.setPortsOpen(listeners.size());
    LOG_STMT(Info, "") << "stopListen|" << kv("listenport", listenport) << kv("user", user)
                       << kv("msg", "ok");
}

void local_relay_mgr::noticeStartRemote(const LocalListenStruPtr& listener,
                                        const std::string& connflag,
                                        const std::string& relayip, const int& relayport,
                                        const ConnectionPtr& conn) {
    std::shared_ptr<local_relay_pair> pair = std::make_shared<local_relay_pair>(conn->key);
    conn->setPair(pair);

    // The pair is in the table before its tunnel starts: a tunnel that ends at once
    // must find its entry to erase, or the entry would stay forever.
    std::shared_ptr<local_relay_pair> replaced;
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::shared_ptr<local_relay_pair>& slot = pairs[connflag];
        replaced.swap(slot);
        slot = pair;
        stats.setTunnelsOpen(pairs.size());
    }
    // A replaced pair dies here; its tunnel runs on without reporting its end.
    replaced.reset();

    pair->startLocalFromListen(conn, conn->peerip, conn->peerport, relayip, relayport,
                               listener->user, connflag);
}

void local_relay_mgr::noticeStopped(const std::string& key, const std::string& connflag) {
    LOG_STMT(Info, key) << "noticeStopped|" << kv("connflag", loghelper::masked);
    std::shared_ptr<local_relay_pair> gone;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = pairs.find(connflag);
        // A newer tunnel may have taken over the flag; its entry stays.
        if (it != pairs.end() && it->second->getKey() == key) {
            gone.swap(it->second);
            pairs.erase(it);
            stats.setTunnelsOpen(pairs.size());
        }
    }
}

asio::ssl::context* local_relay_mgr::getContext() { return sslenabled ? &sslctx : nullptr; }

void local_relay_mgr::setAcceptCallback(AcceptCallback cb) {
    std::lock_guard<std::mutex> lock(mutex);
    acceptcb = std::move(cb);
}

void local_relay_mgr::setTimings(const relay_timings& t) {
    std::lock_guard<std::mutex> lock(mutex);
    timings = t;
}

relay_timings local_relay_mgr::getTimings() {
    std::lock_guard<std::mutex> lock(mutex);
    return timings;
}

std::size_t local_relay_mgr::pairCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return pairs.size();
}

bool local_relay_mgr::isListening(int listenport) {
    std::lock_guard<std::mutex> lock(mutex);
    return listeners.count(listenport) != 0;
}
