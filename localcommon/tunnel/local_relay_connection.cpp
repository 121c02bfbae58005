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

#include "pump/splice_move.h"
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
      tlsEnd(timer, timings) {}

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
      tlsEnd(timer, timings) {
    key = key_;
    setup.emplace(*this, std::string(roleA ? "a" : "b") + connflag);
}

void local_relay_connection::link(const ConnectionPtr& a, const ConnectionPtr& b) {
    a->partner = b;
    b->partner = a;
}

// Every handler keeps the connection alive. Both sides of a tunnel share one
// context, so a handler runs on the tunnel's one thread whichever socket it waits on.
template <class Member>
auto local_relay_connection::ioHandler(Member member) {
    return std::bind(member, shared_from_this(), ph::_1, ph::_2);
}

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

// ---- data pump ----------------------------------------------------------------------

namespace {

// Moves made one after the other without going back to the reactor: after a full
// move the socket most likely holds more, and asking the reactor first costs a
// round trip per move. Bounded, so that other tunnels on the thread get their turn.
const unsigned kMaxBurst = 4;


}  // namespace

void local_relay_connection::on_startProxy() {
    if (stopped) return;
    LOG_STMT(Info, key) << "on_startProxy|" << kv("isssl", isssl) << kv("isLocal", isLocal)
                        << kv("key", loghelper::masked);
    procstate = 4;
    if (isLocal) stats.tunnelSetUp(clock::now() - acceptedAt);
    // Moves read and write without blocking and wait on the reactor only when a
    // socket has nothing to give or no room. Both plain sockets are switched by the
    // side that starts first, since the partner's first bytes may come before its own
    // start; each socket once (the relay's already is, from its dial), as every switch
    // is a system call.
    const ConnectionPtr other = partner.lock();
    error_code ec;
    if (!isssl && !sock->non_blocking()) sock->non_blocking(true, ec);
    if (!ec && other && !other->isssl && !other->sock->non_blocking()) {
        other->sock->non_blocking(true, ec);
    }
    if (ec) {
        stop(false);
        return;
    }
    useSplice = splice && !isssl && other && !other->isssl;
    if (gauge) gauge->dataPath(isLocal, useSplice);
    ReadProxyData();
}

void local_relay_connection::ReadProxyData() {
    if (isssl) {
        // The stream may already hold bytes the socket no longer shows as readable:
        // read through it, into a buffer held while waiting.
        if (!buf) buf = relay_move_cache::takeBuffer();
        const ConnectionPtr other = partner.lock();
        startMove(other && other->isssl);
        return;
    }
    if (lastMoveFull && burst < kMaxBurst) {
        ++burst;
        readNow();
        return;
    }
    burst = 0;
    // Idle: nothing is held while waiting for the next bytes.
    sock->async_wait(tcp_socket::wait_read, ecHandler(&local_relay_connection::on_readable));
}

void local_relay_connection::on_readable(const error_code& ec) {
    if (stopped) return;
    if (ec) {
        handle_proxy_read(ec, 0);
        return;
    }
    readNow();
}

// One move starts: the bytes waiting in the own socket, up to 256 KiB into a pipe
// or 16 KiB into a buffer, taken for this move.
void local_relay_connection::readNow() {
    if (useSplice && spliceIn()) return;
    if (!buf) buf = relay_move_cache::takeBuffer();
    error_code ec;
    const std::size_t n = sock->read_some(asio::buffer(buf->space(), buf->space_size()), ec);
    if (ec == asio::error::would_block) {
        // Readiness without bytes (or a burst that found the socket empty).
        buf.reset();
        lastMoveFull = false;
        ReadProxyData();
        return;
    }
    handle_proxy_read(ec, n);
}

// The splice half of readNow; false when this move must copy instead (no pipe to
// be had, or a socket that cannot splice: then the direction copies from now on).
bool local_relay_connection::spliceIn() {
    error_code ec;
    if (!pipe && !relay_move_cache::takePipe(pipe, ec)) return false;
    const splice_move::result r = splice_move::fill(sock->native_handle(), pipe);
    switch (r.what) {
        case splice_move::outcome::moved:
            handle_proxy_read(error_code(), r.n);
            break;
        case splice_move::outcome::ended:
        case splice_move::outcome::failed:
            handle_proxy_read(r.ec, 0);
            break;
        case splice_move::outcome::would_block:
            pipe.release();
            lastMoveFull = false;
            ReadProxyData();
            break;
        case splice_move::outcome::unsupported:
            pipe.release();
            useSplice = false;
            if (gauge) gauge->dataPath(isLocal, false);
            return false;
    }
    return true;
}

bool local_relay_connection::moveOver(const error_code& ec) {
    // The move is over, whatever it brought: its buffer is free to go.
    bufBusy = false;
    if (stopped) {
        buf.reset();
        return true;
    }
    // A socket closed under the move (this side's stop, or the partner's, which is on
    // its way here).
    if (ec == asio::error::operation_aborted) {
        stop(false);
        return true;
    }
    return false;
}

void local_relay_connection::handle_proxy_read(const error_code& ec, std::size_t n) {
    if (moveOver(ec)) return;
    if (ec) {
        pipe.release();
        buf.reset();
        if (!isLocal) {
            // A FIN, or a TLS close_notify: every byte of the relay has been read and
            // written on, so the local program may have them all and a clean end.
            relayEnded = ec == asio::error::eof;
            return fail(ec, "handle_proxy_read",
                        relayEnded ? counted::nothing
                        : ec == asio::ssl::error::stream_truncated ? counted::relay_truncated
                                                                   : counted::relay_reset);
        }
        // The local program is done sending; what the relay still sends gets a short
        // time to reach it before both sides close.
        logFailure(ec, "handle_proxy_read");
        localEof = true;
        timer.cancel();
        timer.expires_after(timings.close_grace);
        timer.async_wait(ecHandler(&local_relay_connection::handleStopTimeout));
        return;
    }
    arrived(n);
    if (pipe) {
        pipe.held += n;
    } else {
        buf->resize(buf->size() + n);
    }
    SendProxyData();
}

void local_relay_connection::SendProxyData() {
    // A relay side started on its own (no tunnel) has nowhere to send; and a partner
    // that has stopped (its stop is on its way here) has closed its socket: this
    // side ends as the partner has set.
    const ConnectionPtr other = partner.lock();
    if (!other || other->stopped) {
        stop(false);
        return;
    }
    if (pipe) {
        spliceOut(*other);
        return;
    }
    startMove(other->isssl);
}

void local_relay_connection::arrived(std::size_t n) {
    lastactive = clock::now();
    if (isLocal) stats.bytesToRelay(n);
    else stats.bytesFromRelay(n);
    if (gauge) gauge->carried(isLocal, n);
    lastMoveFull =
        n == (pipe ? relay_move_cache::kSpliceMoveSize : relay_move_cache::kMoveSize);
}

// What a copying move asks this side at each turn (relay_move.h).
template <class WriteStream>
struct local_relay_connection::mover {
    // Not an owner: the move's handler holds the connection for as long as it runs.
    local_relay_connection* self;

    bool moved(relay_move_step step, std::size_t n) {
        if (self->stopped) return false;
        if (step == relay_move_step::read) {
            self->arrived(n);
        } else {
            self->lastactive = clock::now();
        }
        return true;
    }

    WriteStream* target() {
        // As in SendProxyData: a partner that has stopped has closed its socket. A
        // partner's write wait or plain write is over before its handler returns, and
        // its socket's close ends a wait: only an async write needs to hold it.
        const ConnectionPtr other = self->partner.lock();
        if (!other || other->stopped) {
            self->stop(false);
            return nullptr;
        }
        if constexpr (!relay_move_writes_when_ready<WriteStream>::value) {
            // An async write into the partner's TLS stream: the partner must neither
            // go nor say close_notify before it completes.
            self->writingInto = other;
            other->tlsEnd.writeStarted();
        }
        return &other->stream<WriteStream>();
    }
};

template <>
local_relay_connection::ssl_socket&
local_relay_connection::stream<local_relay_connection::ssl_socket>() {
    return *sslsock;
}

template <>
local_relay_connection::tcp_socket&
local_relay_connection::stream<local_relay_connection::tcp_socket>() {
    return *sock;
}

template <class ReadStream, class WriteStream>
void local_relay_connection::startMove() {
    async_relay_move<WriteStream>(stream<ReadStream>(), *buf, mover<WriteStream>{this},
                                  ioHandler(&local_relay_connection::handle_move));
}

void local_relay_connection::startMove(bool toTls) {
    // The buffer stays with the move until it completes, even past a stop: a TLS
    // read or write fills or empties it meanwhile.
    bufBusy = true;
    if (isssl) {
        if (toTls) return startMove<ssl_socket, ssl_socket>();
        return startMove<ssl_socket, tcp_socket>();
    }
    if (toTls) return startMove<tcp_socket, ssl_socket>();
    startMove<tcp_socket, tcp_socket>();
}

void local_relay_connection::handle_move(const error_code& ec, relay_move_step step) {
    // The write into a TLS partner is over, whatever became of this side meanwhile.
    if (writingInto) {
        const ConnectionPtr into = std::move(writingInto);
        into->tlsEnd.writeOver();
    }
    if (ec && ec != asio::error::would_block) {
        // A failed read or write (or a move cut short by a stop) ends as the same
        // failure of a splice does.
        if (step == relay_move_step::read) return handle_proxy_read(ec, 0);
        return handle_proxy_write(ec, 0);
    }
    if (moveOver(ec)) return;
    if (ec) {
        // The partner's socket is full: wait for room, holding only the bytes.
        if (const ConnectionPtr other = partner.lock()) {
            waitWritable(*other);
        } else {
            stop(false);
        }
        return;
    }
    // The move is written: nothing is held until the next bytes arrive.
    buf.reset();
    ReadProxyData();
}

void local_relay_connection::spliceOut(local_relay_connection& into) {
    const splice_move::result r = splice_move::empty(pipe, into.sock->native_handle());
    switch (r.what) {
        case splice_move::outcome::moved:
            handle_proxy_write(error_code(), r.n);
            return;
        case splice_move::outcome::would_block:
            waitWritable(into);
            return;
        case splice_move::outcome::unsupported: {
            // The bytes already in the pipe go on through a buffer, and so does
            // everything after them.
            useSplice = false;
            if (gauge) gauge->dataPath(isLocal, false);
            buf = relay_move_cache::takeBuffer();
            error_code ec;
            if (!splice_move::unload(pipe, *buf, ec)) {
                handle_proxy_write(ec, 0);
                return;
            }
            pipe.held = 0;
            pipe.release();
            SendProxyData();
            return;
        }
        case splice_move::outcome::ended:
        case splice_move::outcome::failed:
            handle_proxy_write(r.ec, 0);
            return;
    }
}

void local_relay_connection::waitWritable(local_relay_connection& into) {
    into.sock->async_wait(tcp_socket::wait_write,
                          ecHandler(&local_relay_connection::on_writable));
}

void local_relay_connection::on_writable(const error_code& ec) {
    if (stopped) return;
    if (ec) {
        handle_proxy_write(ec, 0);
        return;
    }
    SendProxyData();
}

void local_relay_connection::handle_proxy_write(const error_code& ec, std::size_t n) {
    if (moveOver(ec)) return;
    // The local side writes into the relay connection: its failure is the relay's.
    // Only a broken pipe (the reset came after the relay's end of stream) leaves
    // the relay's own direction to decide how the tunnel ends.
    if (ec == asio::error::broken_pipe && isLocal) {
        const ConnectionPtr other = partner.lock();
        if (other && !other->stopped) return uploadRefused(ec);
    }
    if (ec) return fail(ec, "handle_proxy_write", isLocal ? counted::relay_reset : counted::nothing);
    lastactive = clock::now();
    // Only a splice comes here with bytes written; a buffer is written by its move.
    pipe.held -= n;
    if (pipe.held > 0) {
        SendProxyData();
        return;
    }
    pipe.release();
    // The move is written: nothing is held until the next bytes arrive.
    ReadProxyData();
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
    pipe.release();
    buf.reset();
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
    pipe.release();
    if (!bufBusy) buf.reset();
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
    if ((buf && !buf->empty()) || pipe.held > 0) return true;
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
