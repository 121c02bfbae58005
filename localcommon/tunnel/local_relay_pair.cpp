#include "tunnel/local_relay_pair.h"

#include <boost/asio/post.hpp>

#include "tunnel/local_relay_mgr.h"
#include "log/loghelper.h"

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
    if (early->leadsTo(relayip, relayport)) {
        early->setPair(shared_from_this());
        early->grant(connflag);
        remote = early;
    } else {
        // A new login named another relay meanwhile: the flag is for that one.
        early->unused("relay_changed");
        remote = makeRelaySide(local_, relayip, relayport);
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
