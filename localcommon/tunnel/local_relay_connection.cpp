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

// ---- early dial ------------------------------------------------------------------------

void local_relay_connection::dialEarly(const ConnectionPtr& relaySide) {
    earlySide = relaySide;
    link(shared_from_this(), relaySide);
    earlyDialed.store(true, std::memory_order_release);
    relaySide->startEarly();
    watchProgramEnd();
}

void local_relay_connection::startEarly() {
    procstate = 2;
    setup->startEarly();
}

void local_relay_connection::grant(const std::string& connflag) {
    setup->setFlag(connflag);
}

void local_relay_connection::watchProgramEnd() {
    tcpSocket().async_wait(tcp_socket::wait_read,
                           ecHandler(&local_relay_connection::on_programReadable));
}

void local_relay_connection::on_programReadable(const error_code& ec) {
    // Cancelled (the flag came), or the tunnel no longer waits for one.
    if (stopped || ec || !earlySide) return;
    char first;
    const ssize_t n = ::recv(tcpSocket().native_handle(), &first, 1, MSG_PEEK | MSG_DONTWAIT);
    // The program spoke first: its bytes wait in the socket for the data phase, and
    // what follows them cannot be seen without taking them. The watch ends.
    if (n > 0) return;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return watchProgramEnd();
    }
    // An end of stream or a reset: the program is gone before its tunnel was granted.
    dropEarly("local_closed");
    stop(false);
}

ConnectionPtr local_relay_connection::takeEarly() {
    ConnectionPtr relaySide = std::move(earlySide);
    earlySide.reset();
    // Nothing else waits on the local socket before the data phase.
    error_code ignored;
    tcpSocket().cancel(ignored);
    if (relaySide) {
        relaySide->partner.reset();
        partner.reset();
    }
    return relaySide;
}

void local_relay_connection::closeUngranted(const char* why) {
    dropEarly(why);
    stop(false);
}

void local_relay_connection::dropEarly(const char* why) {
    const ConnectionPtr relaySide = std::move(earlySide);
    earlySide.reset();
    if (!relaySide) return;
    relaySide->partner.reset();
    partner.reset();
    relaySide->unused(why);
}

void local_relay_connection::unused(const char* why) {
    if (stopped) return;
    LOG_STMT(Debug, key) << "relayEarlyUnused|" << kv("reason", why)
                         << kv("msg", "early relay connection closed without its record");
    stats.relayEarlyUnused();
    // No partner, no pair: nothing is told, and the socket closes without a byte.
    stop(true);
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
    // Dialed early and still waiting for the flag: the relay side goes unused.
    if (earlySide) dropEarly("local_closed");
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

local_relay_connection::~local_relay_connection() {}
