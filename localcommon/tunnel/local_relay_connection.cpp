#include "tunnel/local_relay_connection.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <cstring>
#include <functional>
#include <sstream>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "stats/client_stats.h"
#include "tunnel/local_relay_mgr.h"
#include "tunnel/local_relay_pair.h"
#include "log/loghelper.h"
#include "net/tcp_keepalive.h"

using boost::system::error_code;
using loghelper::kv;
namespace asio = boost::asio;
namespace ph = std::placeholders;

// ---- construction -------------------------------------------------------------

local_relay_connection::local_relay_connection(IOService& io_, tunnel_host& host_,
                                               const std::string& peerip_, int peerport_,
                                               const relay_timings& timings_)
    : local_relay_base_connection(io_, nullptr, peerip_, peerport_),
      isLocal(true),
      host(host_),
      stats(host_.counters()),
      timings(timings_),
      linger(timer, timings),
      tlsEnd(timer, timings),
      pump(*this) {}

local_relay_connection::local_relay_connection(
    bool roleA, IOService& io_, tunnel_host& host_,
    const std::shared_ptr<const tls_client_context>& tls_,
    const std::shared_ptr<local_relay_pair>& p, const std::string& key_,
    const std::string& connflag, const std::string& relayip, int relayport,
    const relay_timings& timings_)
    : local_relay_base_connection(io_, tls_ ? &tls_->context() : nullptr, relayip, relayport),
      isLocal(false),
      pair(p),
      host(host_),
      stats(host_.counters()),
      timings(timings_),
      tls(tls_),
      linger(timer, timings),
      tlsEnd(timer, timings),
      pump(*this) {
    key = key_;
    setup.emplace(*this, std::string(roleA ? "a" : "b") + connflag);
}

local_relay_connection::local_relay_connection(resumed_t, IOService& io_, tunnel_host& host_,
                                               const std::shared_ptr<local_relay_pair>& p,
                                               const std::string& key_,
                                               const std::string& relayip, int relayport,
                                               const relay_timings& timings_)
    : local_relay_base_connection(io_, nullptr, relayip, relayport),
      isLocal(false),
      pair(p),
      host(host_),
      stats(host_.counters()),
      timings(timings_),
      linger(timer, timings),
      tlsEnd(timer, timings),
      pump(*this) {
    key = key_;
}

void local_relay_connection::link(const ConnectionPtr& a, const ConnectionPtr& b) {
    a->partner = b;
    b->partner = a;
}

// Every handler keeps the connection alive (the pump's too: tunnel_pump). Both sides of a tunnel share one
// context, so a handler runs on the tunnel's one thread whichever socket it waits on.
template <class Member>
auto local_relay_connection::ecHandler(Member member) {
    return std::bind(member, shared_from_this(), ph::_1);
}

// ---- local side start -----------------------------------------------------------

void local_relay_connection::handle_local_connect(const error_code& ec) {
    if (stopped) return;
    if (ec) {
        stop(false);
        return;
    }
    LOG_STMT(Info, key) << "handle_local_connect|" << kv("isLocal", isLocal)
                        << kv("peerip", peerip) << kv("peerport", peerport)
                        << kv("key", loghelper::masked) << kv("msg", "connect success");
    // No-delay came with the socket from its listener.
    lastactive = clock::now();
    armWatchdog();
    procstate = 3;
    if (const ConnectionPtr other = partner.lock()) {
        asio::post(other->io, std::bind(&local_relay_connection::startRemote, other));
    }
}

// ---- relay side start -------------------------------------------------------------

int local_relay_connection::startRemote() {
    if (stopped) return 0;
    procstate = 2;
    setup->start();
    return 0;
}

// ---- setup watchdog ---------------------------------------------------------------

void local_relay_connection::armWatchdog() {
    timer.expires_after(timings.watchdog_tick);
    timer.async_wait(ecHandler(&local_relay_connection::handleTimeout));
}

void local_relay_connection::handleTimeout(const error_code& ec) {
    // Cancelled, or the data phase has begun: the watchdog ends here.
    if (stopped || ec || procstate > 3) return;
    const auto limit = procstate == 3 ? timings.local_wait_limit : timings.relay_step_limit;
    if (clock::now() - lastactive < limit) return armWatchdog();
    timedOut(procstate == 3 ? client_stats::WatchdogReason::local_wait
                            : client_stats::WatchdogReason::relay_step);
}

void local_relay_connection::timedOut(client_stats::WatchdogReason why) {
    // A relay step that hangs is reported at its step, whatever ran out its time.
    if (why == client_stats::WatchdogReason::relay_step) procstate = 2;
    LOG_STMT(Error, key) << "handleTimeout|" << kv("isLocal", isLocal)
                         << kv("procstate", procstate) << kv("peerip", peerip)
                         << kv("peerport", peerport) << kv("msg", "close the connection");
    stats.watchdogClosed(why);
    stop(false);
}

// ---- the local program's end of stream ------------------------------------------------

void local_relay_connection::localEnded(const error_code& ec) {
    // The local program is done sending; what the relay still sends gets a short
    // time to reach it before both sides close.
    logFailure(ec, "handle_proxy_read");
    localEof = true;
    timer.cancel();
    timer.expires_after(timings.close_grace);
    timer.async_wait(ecHandler(&local_relay_connection::handleStopTimeout));
}

void local_relay_connection::handleStopTimeout(const error_code& ec) {
    if (stopped || ec) return;
    stop(false);
}

void local_relay_connection::uploadRefused(const error_code& ec) {
    // A proxy that ends the relay's stream and then closes with the program's bytes
    // unread answers the next ones with a reset. The kernel reports that reset as
    // EPIPE only when the end of stream came first (ECONNRESET otherwise, and the
    // relay side then fails as a reset): every byte the relay sent before its end
    // still waits in that socket. A stop now would throw them away and reset a
    // program whose answer came whole. So this side reads no more and the relay side
    // reads on: its end (clean, reset or truncated) is the tunnel's. A socket that
    // refuses writes has nothing more to come, yet the wait is bounded as the
    // lingering close is.
    logFailure(ec, "handle_proxy_write");
    uploadStopped = true;
    timer.cancel();
    timer.expires_after(timings.linger_total);
    timer.async_wait(ecHandler(&local_relay_connection::on_uploadRefusedTimer));
}

void local_relay_connection::on_uploadRefusedTimer(const error_code& ec) {
    if (stopped || ec) return;
    relayFailure(client_stats::RelayEnd::reset);
    stop(false);
}

// ---- the end ---------------------------------------------------------------------------

void local_relay_connection::stop(bool frompartner) {
    if (stopped) return;
    stopped = true;
    if (const ConnectionPtr other = partner.lock()) {
        // Only this side reports the tunnel's end.
        other->pair.reset();
        // The partner's socket ends the way the relay connection did (set before the
        // partner can stop on its own, since its stop may be running next).
        if (isLocal) {
            other->relayFailed = other->relayFailed || relayFailed;
        } else {
            other->localEnd = relayFailed  ? local_end::reset
                              : relayEnded ? local_end::linger
                                           : local_end::close;
        }
        // The call holds the partner: once the pair has gone (the report below), its
        // own handlers are all that keep it.
        if (!frompartner) {
            asio::post(other->io, std::bind(&local_relay_connection::on_partnerStop, other));
        }
    }
    partner.reset();
    if (setup) setup->cancel();
    timer.cancel();
    // A pipe is only used inside a handler, never by a pending operation: it goes
    // now (closed when bytes were still in it). A buffer under a pending TLS read or
    // write goes when that completes; any other goes now, so that nothing is held
    // while the socket lingers or says close_notify.
    pump.release();
    endSocket();
    if (std::shared_ptr<local_relay_pair> p = pair.lock()) {
        pair.reset();
        p->stop();
    }
}

void local_relay_connection::on_partnerStop() {
    if (stopped) return;
    LOG_STMT(Info, key) << "on_partnerStop|" << kv("isLocal", isLocal)
                        << kv("procstate", procstate) << kv("key", loghelper::masked);
    stop(true);
}

// ---- the end of the sockets ---------------------------------------------------------------

void local_relay_connection::logFailure(const error_code& ec, const char* where) {
    LOG_STMT(Error, key) << where << "|" << kv("isLocal", isLocal) << kv("ec", ec.value())
                         << kv("error", ec.message()) << kv("msg", std::string(where) + " error");
}

void local_relay_connection::fail(const error_code& ec, const char* where, counted as) {
    logFailure(ec, where);
    switch (as) {
        case counted::nothing:
            break;
        case counted::exchange:
            stats.handshakeFailed(
                client_stats::HandshakeFailure::exchange);
            break;
        case counted::relay_reset:
            relayFailure(client_stats::RelayEnd::reset);
            break;
        case counted::relay_truncated:
            relayFailure(client_stats::RelayEnd::truncated);
            break;
    }
    stop(false);
}

void local_relay_connection::relayFailure(client_stats::RelayEnd why) {
    relayFailed = true;
    LOG_STMT(Error, key) << "relayFailed|" << kv("isLocal", isLocal)
                         << kv("reason", client_stats::name(why))
                         << kv("msg", "relay connection failed, local connection reset");
    stats.relayEnded(why);
}

void local_relay_connection::endSocket() {
    if (cutting) {
        resetSocket();
        return;
    }
    if (isLocal) {
        if (relayFailed) localEnd = local_end::reset;
        if (localEnd == local_end::linger) {
            linger.startClose(tcpSocket(), localEof, host, shared_from_this());
            return;
        }
        if (localEnd == local_end::reset) {
            linger.startReset(tcpSocket(), localEof, host, shared_from_this());
            return;
        }
        close();
        return;
    }
    // A TLS relay connection that ends cleanly in the data phase says so, so that
    // the relay can tell the end from a cut.
    if (isssl && procstate == 4 && !relayFailed) {
        tlsEnd.start(*sslsock, shared_from_this());
        return;
    }
    close();
}

void local_relay_connection::resetSocket() { local_linger::reset(tcpSocket()); }

void local_relay_connection::endLinger() { linger.end(); }

// ---- the process's end -----------------------------------------------------------------

bool local_relay_connection::carryingData(clock::time_point now) {
    if (stopped) return false;
    // Still setting up: the program has had nothing yet, and an end of stream would
    // read as an empty answer.
    if (procstate < 4) return true;
    // Bytes on their way through this side.
    if (pump.holdsBytes()) return true;
    // Bytes this side has not read yet, or its peer has not taken yet.
    const int fd = tcpSocket().native_handle();
    int unread = 0;
    if (::ioctl(fd, SIOCINQ, &unread) == 0 && unread > 0) return true;
    if (local_linger::sendQueued(tcpSocket()) > 0) return true;
    if (sslsock && SSL_pending(sslsock->native_handle()) > 0) return true;
    // Between two chunks of a transfer every queue may be empty for a moment: what
    // has moved lately counts as still moving. The cost of a reset on a tunnel that
    // was about to go quiet is small; a clean end of a cut transfer is not.
    return now - lastactive < timings.stop_quiet;
}

void local_relay_connection::cut() {
    cutting = true;
    stop(false);
}

// ---- the hand-over -------------------------------------------------------------------

bool local_relay_connection::freezable() const {
    return !stopped && procstate == 4 && !isssl && !localEof && !uploadStopped && !relayFailed &&
           !relayEnded && !cutting && !partner.expired();
}

int local_relay_connection::freeze(bool& spliced) {
    spliced = pump.splicing();
    stopped = true;
    partner.reset();
    pair.reset();
    timer.cancel();
    // The store may be flushed (a stop for good): then its close is the last, and
    // it must reach the peer as a reset, never as the clean end of a cut stream.
    const int fd = tcpSocket().native_handle();
    const ::linger resetOnClose{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &resetOnClose, sizeof resetOnClose);
    // Taken out of the reactor without a close (and without a shutdown, which would
    // end the stream for the next instance too); its waits end as aborted, and their
    // handlers find this side stopped.
    error_code ignored;
    tcpSocket().release(ignored);
    return fd;
}

bool local_relay_connection::adopt(int fd, int pipeFd, bool spliced, error_code& ec) {
    sockaddr_storage own{};
    socklen_t length = sizeof own;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &length) != 0) {
        ec.assign(errno, boost::system::system_category());
        return false;
    }
    tcpSocket().assign(own.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd,
                       ec);
    if (ec) return false;
    // The normal close again: this instance ends the tunnel as any other.
    const ::linger normalClose{0, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &normalClose, sizeof normalClose);
    sock->non_blocking(true, ec);
    if (ec) {
        tcpSocket().release(ec);
        ec = asio::error::bad_descriptor;
        return false;
    }
    resumePipe = pipeFd;
    resumeSpliced = spliced;
    procstate = 4;
    lastactive = clock::now();
    if (isLocal) acceptedAt = lastactive;
    return true;
}

void local_relay_connection::startResumed() {
    const int pipeFd = std::exchange(resumePipe, -1);
    if (stopped) {
        if (pipeFd >= 0) ::close(pipeFd);
        return;
    }
    LOG_STMT(Info, key) << "resumeTunnel|" << kv("isLocal", isLocal)
                        << kv("pipe", pipeFd >= 0) << kv("key", loghelper::masked);
    pump.resume(pipeFd, resumeSpliced);
}

local_relay_connection::~local_relay_connection() {
    if (resumePipe >= 0) ::close(resumePipe);
}
