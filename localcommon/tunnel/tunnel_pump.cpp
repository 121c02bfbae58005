#include "tunnel/tunnel_pump.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include "log/loghelper.h"
#include "pump/splice_move.h"
#include "stats/client_stats.h"
#include "tunnel/local_relay_connection.h"

using boost::system::error_code;
using loghelper::kv;
namespace asio = boost::asio;

typedef local_relay_connection::tcp_socket tcp_socket;
typedef local_relay_connection::ssl_socket ssl_socket;
typedef local_relay_connection::clock steady_clock;

namespace {

// Moves made one after the other without going back to the reactor: after a full
// move the socket most likely holds more, and asking the reactor first costs a
// round trip per move. Bounded, so that other tunnels on the thread get their turn.
const unsigned kMaxBurst = 4;

}  // namespace

template <>
ssl_socket& tunnel_pump::streamOf<ssl_socket>(local_relay_connection& c) {
    return *c.sslsock;
}

template <>
tcp_socket& tunnel_pump::streamOf<tcp_socket>(local_relay_connection& c) {
    return *c.sock;
}

tunnel_pump::tunnel_pump(local_relay_connection& owner_) : owner(owner_) {}

// Every handler keeps the connection alive, and with it this pump. Both sides of a
// tunnel share one context, so a handler runs on the tunnel's one thread whichever
// socket it waits on.
template <class Member>
auto tunnel_pump::ioHandler(Member member) {
    return [self = owner.shared_from_this(), this, member](const error_code& ec, auto n) {
        (this->*member)(ec, n);
    };
}

template <class Member>
auto tunnel_pump::ecHandler(Member member) {
    return [self = owner.shared_from_this(), this, member](const error_code& ec) {
        (this->*member)(ec);
    };
}

void tunnel_pump::on_startProxy() {
    if (owner.stopped) return;
    LOG_STMT(Info, owner.key) << "on_startProxy|" << kv("isssl", owner.isssl)
                              << kv("isLocal", owner.isLocal) << kv("key", loghelper::masked);
    owner.procstate = 4;
    if (owner.isLocal) owner.stats.tunnelSetUp(steady_clock::now() - owner.acceptedAt);
    // Moves read and write without blocking and wait on the reactor only when a
    // socket has nothing to give or no room. Both plain sockets are switched by the
    // side that starts first, since the partner's first bytes may come before its own
    // start; each socket once (the relay's already is, from its dial), as every switch
    // is a system call.
    const ConnectionPtr other = owner.partner.lock();
    error_code ec;
    if (!owner.isssl && !owner.sock->non_blocking()) owner.sock->non_blocking(true, ec);
    if (!ec && other && !other->isssl && !other->sock->non_blocking()) {
        other->sock->non_blocking(true, ec);
    }
    if (ec) {
        owner.stop(false);
        return;
    }
    useSplice = splice && !owner.isssl && other && !other->isssl;
    if (owner.gauge) owner.gauge->dataPath(owner.isLocal, useSplice);
    if (owner.isLocal) {
        // The local program most likely wrote its first bytes while the tunnel was
        // being set up: they are read at once rather than after a turn through the
        // reactor (an empty socket falls back to the wait).
        readNow();
        return;
    }
    ReadProxyData();
}

void tunnel_pump::ReadProxyData() {
    if (owner.isssl) {
        // The stream may already hold bytes the socket no longer shows as readable:
        // read through it, into a buffer held while waiting.
        if (!buf) buf = relay_move_cache::takeBuffer();
        const ConnectionPtr other = owner.partner.lock();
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
    owner.sock->async_wait(tcp_socket::wait_read, ecHandler(&tunnel_pump::on_readable));
}

void tunnel_pump::on_readable(const error_code& ec) {
    if (owner.stopped) return;
    if (ec) {
        handle_proxy_read(ec, 0);
        return;
    }
    readNow();
}

// One move starts: the bytes waiting in the own socket, up to 256 KiB into a pipe
// or 16 KiB into a buffer, taken for this move.
void tunnel_pump::readNow() {
    if (useSplice && !copyingFirst && spliceIn()) return;
    if (!buf) buf = relay_move_cache::takeBuffer();
    error_code ec;
    const std::size_t n =
        owner.sock->read_some(asio::buffer(buf->space(), buf->space_size()), ec);
    if (ec == asio::error::would_block) {
        // Readiness without bytes (or a burst that found the socket empty).
        buf.reset();
        lastMoveFull = false;
        ReadProxyData();
        return;
    }
    // A full buffer: bulk has begun, and splices from the next move on.
    if (n == relay_move_cache::kMoveSize) copyingFirst = false;
    handle_proxy_read(ec, n);
}

// The splice half of readNow; false when this move must copy instead (no pipe to
// be had, or a socket that cannot splice: then the direction copies from now on).
bool tunnel_pump::spliceIn() {
    error_code ec;
    if (!pipe && !relay_move_cache::takePipe(pipe, ec)) return false;
    const splice_move::result r = splice_move::fill(owner.sock->native_handle(), pipe);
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
            if (owner.gauge) owner.gauge->dataPath(owner.isLocal, false);
            return false;
    }
    return true;
}

bool tunnel_pump::moveOver(const error_code& ec) {
    // The move is over, whatever it brought: its buffer is free to go.
    bufBusy = false;
    if (owner.stopped) {
        buf.reset();
        return true;
    }
    // A socket closed under the move (this side's stop, or the partner's, which is on
    // its way here).
    if (ec == asio::error::operation_aborted) {
        owner.stop(false);
        return true;
    }
    return false;
}

void tunnel_pump::handle_proxy_read(const error_code& ec, std::size_t n) {
    if (moveOver(ec)) return;
    if (ec) {
        pipe.release();
        buf.reset();
        if (!owner.isLocal) {
            // A FIN, or a TLS close_notify: every byte of the relay has been read and
            // written on, so the local program may have them all and a clean end.
            owner.relayEnded = ec == asio::error::eof;
            return owner.fail(ec, "handle_proxy_read",
                              owner.relayEnded ? local_relay_connection::counted::nothing
                              : ec == asio::ssl::error::stream_truncated
                                  ? local_relay_connection::counted::relay_truncated
                                  : local_relay_connection::counted::relay_reset);
        }
        return owner.localEnded(ec);
    }
    arrived(n);
    if (pipe) {
        pipe.held += n;
    } else {
        buf->resize(buf->size() + n);
    }
    SendProxyData();
}

void tunnel_pump::SendProxyData() {
    // A relay side started on its own (no tunnel) has nowhere to send; and a partner
    // that has stopped (its stop is on its way here) has closed its socket: this
    // side ends as the partner has set.
    const ConnectionPtr other = owner.partner.lock();
    if (!other || other->stopped) {
        owner.stop(false);
        return;
    }
    if (pipe) {
        spliceOut(*other);
        return;
    }
    startMove(other->isssl);
}

void tunnel_pump::arrived(std::size_t n) {
    owner.lastactive = steady_clock::now();
    if (owner.isLocal) owner.stats.bytesToRelay(n);
    else owner.stats.bytesFromRelay(n);
    if (owner.gauge) owner.gauge->carried(owner.isLocal, n);
    lastMoveFull =
        n == (pipe ? relay_move_cache::kSpliceMoveSize : relay_move_cache::kMoveSize);
}

// What a copying move asks this side at each turn (relay_move.h).
template <class WriteStream>
struct tunnel_pump::mover {
    // Not an owner: the move's handler holds the connection for as long as it runs.
    tunnel_pump* self;

    bool moved(relay_move_step step, std::size_t n) {
        if (self->owner.stopped) return false;
        if (step == relay_move_step::read) {
            self->arrived(n);
        } else {
            self->owner.lastactive = steady_clock::now();
        }
        return true;
    }

    WriteStream* target() {
        // As in SendProxyData: a partner that has stopped has closed its socket. A
        // partner's write wait or plain write is over before its handler returns, and
        // its socket's close ends a wait: only an async write needs to hold it.
        const ConnectionPtr other = self->owner.partner.lock();
        if (!other || other->stopped) {
            self->owner.stop(false);
            return nullptr;
        }
        if constexpr (!relay_move_writes_when_ready<WriteStream>::value) {
            // An async write into the partner's TLS stream: the partner must neither
            // go nor say close_notify before it completes.
            self->writingInto = other;
            other->tlsEnd.writeStarted();
        }
        return &streamOf<WriteStream>(*other);
    }
};

template <class ReadStream, class WriteStream>
void tunnel_pump::startMove() {
    async_relay_move<WriteStream>(streamOf<ReadStream>(owner), *buf, mover<WriteStream>{this},
                                  ioHandler(&tunnel_pump::handle_move));
}

void tunnel_pump::startMove(bool toTls) {
    // The buffer stays with the move until it completes, even past a stop: a TLS
    // read or write fills or empties it meanwhile.
    bufBusy = true;
    if (owner.isssl) {
        if (toTls) return startMove<ssl_socket, ssl_socket>();
        return startMove<ssl_socket, tcp_socket>();
    }
    if (toTls) return startMove<tcp_socket, ssl_socket>();
    startMove<tcp_socket, tcp_socket>();
}

void tunnel_pump::handle_move(const error_code& ec, relay_move_step step) {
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
        if (const ConnectionPtr other = owner.partner.lock()) {
            waitWritable(*other);
        } else {
            owner.stop(false);
        }
        return;
    }
    // The move is written: nothing is held until the next bytes arrive.
    buf.reset();
    ReadProxyData();
}

void tunnel_pump::spliceOut(local_relay_connection& into) {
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
            if (owner.gauge) owner.gauge->dataPath(owner.isLocal, false);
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

void tunnel_pump::waitWritable(local_relay_connection& into) {
    into.sock->async_wait(tcp_socket::wait_write, ecHandler(&tunnel_pump::on_writable));
}

void tunnel_pump::on_writable(const error_code& ec) {
    if (owner.stopped) return;
    if (ec) {
        handle_proxy_write(ec, 0);
        return;
    }
    SendProxyData();
}

void tunnel_pump::handle_proxy_write(const error_code& ec, std::size_t n) {
    if (moveOver(ec)) return;
    // The local side writes into the relay connection: its failure is the relay's.
    // Only a broken pipe (the reset came after the relay's end of stream) leaves
    // the relay's own direction to decide how the tunnel ends.
    if (ec == asio::error::broken_pipe && owner.isLocal) {
        const ConnectionPtr other = owner.partner.lock();
        if (other && !other->stopped) {
            // This side reads no more: nothing is held while the relay side reads on.
            owner.uploadRefused(ec);
            pipe.release();
            buf.reset();
            return;
        }
    }
    if (ec) {
        return owner.fail(ec, "handle_proxy_write",
                          owner.isLocal ? local_relay_connection::counted::relay_reset : local_relay_connection::counted::nothing);
    }
    owner.lastactive = steady_clock::now();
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

void tunnel_pump::release() {
    pipe.release();
    if (!bufBusy) buf.reset();
}

// ---- the hand-over -----------------------------------------------------------------

int tunnel_pump::freeze(bool& failed) {
    failed = false;
    if (pipe && pipe.held > 0) return pipe.detachReadEnd();
    pipe.release();
    if (!buf || buf->empty()) {
        buf.reset();
        return -1;
    }
    // A buffered move's bytes (at most one buffer, 16 KiB) go into a pipe of their own:
    // a new pipe takes 64 KiB without blocking, so they always fit, and the next instance
    // writes them out as it would a splice's.
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
        failed = true;
        return -1;
    }
    const ssize_t n = ::write(fds[1], buf->data(), buf->size());
    ::close(fds[1]);
    if (n != static_cast<ssize_t>(buf->size())) {
        ::close(fds[0]);
        failed = true;
        return -1;
    }
    buf.reset();
    return fds[0];
}

void tunnel_pump::resume(int pipeFd, bool spliced) {
    const ConnectionPtr other = owner.partner.lock();
    useSplice = splice && spliced && other;
    if (owner.gauge) owner.gauge->dataPath(owner.isLocal, useSplice);
    if (pipeFd >= 0) {
        // The pipe says what it holds: the count the previous instance kept is not
        // needed, and could not be trusted more than the pipe itself.
        int held = 0;
        if (::ioctl(pipeFd, FIONREAD, &held) != 0) held = 0;
        relay_move_cache::adoptPipe(pipe, pipeFd, static_cast<std::size_t>(held));
        if (held > 0) {
            // Whatever the direction's path: the bytes leave the pipe by splice (or
            // through a buffer, should the socket refuse a splice: spliceOut).
            SendProxyData();
            return;
        }
        pipe.release();
    }
    ReadProxyData();
}
