#include "local_relay_pair.h"

#include <functional>

#include <boost/asio/post.hpp>

#include "local_relay_mgr.h"
#include "loghelper.h"

local_relay_pair::local_relay_pair(const std::string& key_)
    : localport(0), relayport(0), stopped(false), key(key_) {}

void local_relay_pair::startLocalFromListen(ConnectionPtr local_, const std::string& localip_,
                                            int localport_, const std::string& relayip_,
                                            int relayport_, const std::string& user_,
                                            const std::string& connflag_) {
    localip = localip_;
    localport = localport_;
    relayip = relayip_;
    relayport = relayport_;
    user = user_;
    connflag = connflag_;

    // Both sides on the local side's context: every handler of the tunnel then runs
    // on one thread, with no hop between threads per move and no strand to queue in.
    local_relay_mgr& mgr = Singleton<local_relay_mgr>::instance();
    const auto settings = mgr.tunnelSettings();
    remote = std::make_shared<local_relay_connection>(false, local_->getIOService(),
                                                      settings->tls, shared_from_this(),
                                                      connflag, relayip, relayport,
                                                      settings->timings);
    remote->useProxy(settings->proxy);
    remote->useNameCache(&mgr.relayNames());
    local = std::move(local_);

    remote->partner = local;
    local->partner = remote;
    // The relay side logs under the tunnel's id, which the local side has had since
    // its accept.
    remote->key = key;
    remote->setSplice(settings->splice);
    local->setSplice(settings->splice);
    remote->setGauge(figures);
    local->setGauge(figures);

    // The local socket is already connected (accepted): go on as if it had just been.
    boost::asio::post(local->getIOService(),
                      std::bind(&local_relay_connection::handle_local_connect, local,
                                boost::system::error_code()));
}

void local_relay_pair::stop() {
    if (stopped.exchange(true)) return;
    Singleton<local_relay_mgr>::instance().noticeStopped(key, connflag);
}

void local_relay_pair::closeTunnel() {
    // Hold both: the first stop may destroy this pair through the manager.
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
