#include "tunnel/local_relay_pair.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include "tunnel/local_relay_mgr.h"
#include "log/loghelper.h"

namespace {

// The relay's address of a socket taken back: for the relay side's log lines.
void peerOf(int fd, std::string& ip, int& port) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (peer.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
        ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        port = ntohs(in->sin_port);
    } else if (peer.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&peer);
        ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        port = ntohs(in6->sin6_port);
    }
    ip = text;
}

}  // namespace

local_relay_pair::local_relay_pair(const std::string& key_, tunnel_host& host_,
                                   std::shared_ptr<const tunnel_settings> settings_,
                                   relay_name_cache* names_)
    : stopped(false), key(key_), host(host_), settings(std::move(settings_)), names(names_) {}

void local_relay_pair::startLocalFromListen(ConnectionPtr local_, const std::string& relayip,
                                            int relayport, const std::string& connflag_) {
    connflag = connflag_;
    if (local_->dialedEarly()) {
        // Its relay side is dialing on the tunnel's thread: it is taken over there.
        IOService& io = local_->getIOService();
        boost::asio::post(io, [self = shared_from_this(), l = std::move(local_), relayip, relayport] {
            self->startGranted(l, relayip, relayport);
        });
        return;
    }
    remote = makeRelaySide(local_, relayip, relayport);
    local = std::move(local_);
    startSides();
}

ConnectionPtr local_relay_pair::makeRelaySide(const ConnectionPtr& local_,
                                              const std::string& relayip, int relayport) {
    // Both sides on the local side's context: every handler of the tunnel then runs
    // on one thread, with no hop between threads per move and no strand to queue in.
    // The relay side logs under the tunnel's id, which the local side has had since
    // its accept.
    ConnectionPtr relaySide = std::make_shared<local_relay_connection>(
        false, local_->getIOService(), host, settings->tls, shared_from_this(), key, connflag,
        relayip, relayport, settings->timings);
    relaySide->useProxy(settings->proxy);
    relaySide->useNameCache(names);
    relaySide->useGuard(settings->guard, settings->allow);
    return relaySide;
}

void local_relay_pair::startGranted(const ConnectionPtr& local_, const std::string& relayip,
                                    int relayport) {
    const ConnectionPtr early = local_->takeEarly();
    if (local_->isStopped() || !early || early->isStopped()) {
        // The program left, or the early dial failed, before the flag came (each has
        // ended its side and said so): this tunnel never starts.
        if (!local_->isStopped()) local_->stop(true);
        stop();
        return;
    }
    local_->setPair(shared_from_this());
    if (!early->leadsTo(relayip, relayport)) {
        // A new login named another relay meanwhile: the flag is for that one.
        early->unused("relay_changed");
        remote = makeRelaySide(local_, relayip, relayport);
    } else if (!early->judgedBy(settings->allow)) {
        // A reload changed relay_allow meanwhile: the address reached may be outside
        // the list this tunnel is made with, so the relay is dialed again under it.
        early->unused("allow_changed");
        remote = makeRelaySide(local_, relayip, relayport);
    } else {
        early->setPair(shared_from_this());
        early->grant(connflag);
        remote = early;
    }
    local = local_;
    startSides();
}

void local_relay_pair::startSides() {
    local_relay_connection::link(local, remote);
    remote->setSplice(settings->splice);
    local->setSplice(settings->splice);
    remote->setGauge(figures);
    local->setGauge(figures);

    // The local socket is already connected (accepted): go on as if it had just been.
    // Until it starts the relay side, nothing but this pair holds that side: the call
    // holds it too, so that a pair replaced meanwhile leaves a tunnel that still starts.
    boost::asio::post(local->getIOService(), [l = local, r = remote] {
        l->handle_local_connect(boost::system::error_code());
    });
}

void local_relay_pair::stop() {
    if (stopped.exchange(true)) return;
    host.noticeStopped(key, connflag);
}

void local_relay_pair::closeTunnel() {
    // Hold both: the first stop may destroy this pair through the host.
    const ConnectionPtr l = local;
    const ConnectionPtr r = remote;
    // A stop that is no handover cannot finish a transfer: both ends of a tunnel still
    // carrying data see a reset, so that neither the program nor the far end reads a
    // cut stream as a whole one. So does a tunnel whose program spoke last: it waits
    // for an answer (a slow server's), and an end of stream would read as an empty
    // one. A quiet tunnel whose far end spoke last ends as if the program had closed.
    const local_relay_connection::clock::time_point now = local_relay_connection::clock::now();
    const bool busy = (l && l->carryingData(now)) || (r && r->carryingData(now)) ||
                      (l && r && l->lastMoved() > r->lastMoved());
    if (busy) {
        if (l) l->cut();
        if (r) r->cut();
        return;
    }
    if (l) l->stop(false);
    if (r) r->stop(false);
}

local_relay_pair::~local_relay_pair() {
    // The connections' back references are weak and expire with this object; they
    // are not cleared here because a replaced pair dies on the gate thread while
    // its tunnel may be running on its own thread.
    LOG_STMT(Info, "") << "~local_relay_pair|";
}

// ---- the hand-over ---------------------------------------------------------------------

bool local_relay_pair::carriable() const {
    return !stopped && local && remote && local->freezable() && remote->freezable();
}

std::size_t local_relay_pair::handoverDescriptors() const {
    return 2 + (local->holdsBytes() ? 1 : 0) + (remote->holdsBytes() ? 1 : 0);
}

bool local_relay_pair::freeze(frozen_tunnel& out) {
    if (!carriable()) return false;
    bool failed = false;
    const int toRelayPipe = local->freezePump(failed);
    if (failed) return false;
    const int fromRelayPipe = remote->freezePump(failed);
    if (failed) {
        // The local side's bytes are in their pipe, out of the tunnel: it can no longer
        // go on here, and is cut (a reset at both ends) as a tunnel that is not carried.
        if (toRelayPipe >= 0) ::close(toRelayPipe);
        return false;
    }
    stopped = true;
    out.key = key;
    out.connflag = connflag;
    if (figures) {
        out.listenport = figures->listenport;
        out.relay = figures->relay;
        out.age = tunnel_gauge::clock::now() - figures->since;
        out.toRelayBytes = figures->toRelay();
        out.fromRelayBytes = figures->fromRelay();
    }
    out.toRelayPipe = toRelayPipe;
    out.fromRelayPipe = fromRelayPipe;
    out.localFd = local->freeze(out.toRelaySpliced);
    out.relayFd = remote->freeze(out.fromRelaySpliced);
    return true;
}

bool local_relay_pair::resume(IOService& io, frozen_tunnel& t, std::string& error) {
    connflag = t.connflag;
    local = std::make_shared<local_relay_connection>(io, host, "127.0.0.1", 0, settings->timings);
    local->markAccepted(key, local_relay_connection::clock::now());
    local->setPair(shared_from_this());
    std::string relayip;
    int relayport = 0;
    peerOf(t.relayFd, relayip, relayport);
    remote = std::make_shared<local_relay_connection>(local_relay_connection::resumed_t{}, io,
                                                      host, shared_from_this(), key, relayip,
                                                      relayport, settings->timings);
    local_relay_connection::link(local, remote);
    local->setSplice(settings->splice);
    remote->setSplice(settings->splice);
    local->setGauge(figures);
    remote->setGauge(figures);

    boost::system::error_code ec;
    if (local->adopt(t.localFd, t.toRelayPipe, t.toRelaySpliced, ec)) {
        t.localFd = t.toRelayPipe = -1;
        if (remote->adopt(t.relayFd, t.fromRelayPipe, t.fromRelaySpliced, ec)) {
            t.relayFd = t.fromRelayPipe = -1;
            boost::asio::post(io, [l = local, r = remote] {
                l->startResumed();
                r->startResumed();
            });
            return true;
        }
    }
    error = "socket not taken: " + ec.message();
    // What was taken ends as a cut; the rest stays with t, which closes it.
    const ConnectionPtr l = local;
    const ConnectionPtr r = remote;
    l->cut();
    r->cut();
    return false;
}
