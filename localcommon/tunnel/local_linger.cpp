#include "tunnel/local_linger.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

using boost::system::error_code;
namespace asio = boost::asio;

namespace {

// Reads per turn of the thread, so that a program that sends without pause cannot
// keep the thread from its other tunnels (as many as a burst of moves).
const unsigned kDrainTurns = 4;

// What one recv of the lingering close may drop.
const std::size_t kDiscardChunk = 1 << 20;

// How often a lingering close that ends with a reset looks at the send queue: soon
// at first (a program that reads at once is done within a few looks), then less often,
// so that many tunnels draining to slow readers at once cost little.
const std::chrono::milliseconds kFirstQueuePoll(2);
const std::chrono::milliseconds kLastQueuePoll(50);

// Reads and drops what fd holds, without a buffer where the system allows it (TCP
// discards with MSG_TRUNC on Linux); like recv otherwise.
ssize_t discardInput(int fd) {
    for (;;) {
        const ssize_t n = ::recv(fd, nullptr, kDiscardChunk, MSG_TRUNC | MSG_DONTWAIT);
        if (n >= 0 || errno != EFAULT) return n;
        char chunk[4096];
        const ssize_t m = ::recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT);
        if (m >= 0 || errno != EINTR) return m;
    }
}

}  // namespace

local_linger::local_linger(asio::steady_timer& timer_, const relay_timings& timings_)
    : timer(timer_), timings(timings_) {}

int local_linger::sendQueued(tcp_socket& s) {
    int queued = 0;
    if (::ioctl(s.native_handle(), SIOCOUTQ, &queued) != 0) return 0;
    return queued;
}

void local_linger::reset(tcp_socket& s) {
    error_code ignored;
    s.set_option(asio::socket_base::linger(true, 0), ignored);
    s.close(ignored);
}

void local_linger::close() {
    error_code ignored;
    sock->close(ignored);
}

bool local_linger::begin(tunnel_host& host_, const std::shared_ptr<local_relay_connection>& owner_) {
    if (!host_.lingerStarted(owner_)) return false;
    host = &host_;
    owner = owner_;
    registered = owner_.get();
    lingering = true;
    since = lastInput = clock::now();
    return true;
}

void local_linger::startReset(tcp_socket& s, bool inputEnded, tunnel_host& host_,
                              const std::shared_ptr<local_relay_connection>& owner_) {
    sock = &s;
    // The relay side wrote every byte it read into this socket before it failed (a
    // move reads only after the last one was written), but a reset now would throw
    // away what the program has not taken yet. No end of stream goes out: the
    // program must not read the cut answer as whole.
    endsWithReset = true;
    lastQueued = sendQueued(s);
    if (lastQueued <= 0 || !begin(host_, owner_)) {
        reset(s);
        return;
    }
    queuePoll = kFirstQueuePoll;
    armTimer();
    // A program that sends before it reads must not stall on a full socket.
    if (!inputEnded) drain();
}

void local_linger::startClose(tcp_socket& s, bool inputEnded, tunnel_host& host_,
                              const std::shared_ptr<local_relay_connection>& owner_) {
    sock = &s;
    // Registered before the end of stream goes out: the program may act on it at once.
    if (inputEnded || !begin(host_, owner_)) {
        // Nothing left to read (or the host is going): nothing to wait for.
        close();
        return;
    }
    // Every byte the relay sent is in the socket already (a move reads only after the
    // last one was written): the end of stream goes behind them.
    error_code ec;
    s.shutdown(tcp_socket::shutdown_send, ec);
    if (ec) {
        end();
        return;
    }
    armTimer();
    drain();
}

void local_linger::drain() {
    // A bounded number of reads per turn, so that a program that sends without pause
    // cannot keep the thread from its other tunnels.
    for (unsigned turn = 0; turn < kDrainTurns; ++turn) {
        const ssize_t n = discardInput(sock->native_handle());
        if (n > 0) {
            if (!endsWithReset) lastInput = clock::now();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        // The program may still read after its end of stream: the send queue decides.
        if (n == 0 && endsWithReset) return;
        // The program closed (0) or is gone (an error): nothing more to wait for.
        end();
        return;
    }
    sock->async_wait(tcp_socket::wait_read,
                    [this, keep = owner.lock()](const error_code& ec) { on_readable(ec); });
}

void local_linger::on_readable(const error_code& ec) {
    if (!lingering) return;
    if (ec) {
        end();
        return;
    }
    drain();
}

void local_linger::armTimer() {
    const clock::time_point idleEnd = lastInput + timings.linger_idle;
    const clock::time_point allEnd = since + timings.linger_total;
    clock::time_point at = std::min(idleEnd, allEnd);
    // The kernel tells no one when a send queue empties: it is looked at.
    if (endsWithReset) at = std::min(at, clock::now() + queuePoll);
    timer.expires_at(at);
    timer.async_wait([this, keep = owner.lock()](const error_code& ec) { on_timer(ec); });
}

void local_linger::on_timer(const error_code& ec) {
    if (!lingering || ec) return;
    const clock::time_point now = clock::now();
    if (endsWithReset) {
        const int queued = sendQueued(*sock);
        if (queued <= 0) {
            end();
            return;
        }
        if (queued < lastQueued) lastInput = now;
        lastQueued = queued;
        queuePoll = std::min(queuePoll * 2, kLastQueuePoll);
    }
    if (now - lastInput >= timings.linger_idle || now - since >= timings.linger_total) {
        end();
        return;
    }
    armTimer();
}

void local_linger::end() {
    if (!lingering) return;
    lingering = false;
    if (endsWithReset) {
        reset(*sock);
    } else {
        close();
    }
    timer.cancel();
    host->lingerEnded(registered);
}
