/*
 * Forwards bytes between an accepted peer and a target while applying faults: delay, pause, drop,
 * freeze and a cut at a byte count. Index 0 is the peer and 1 the target; direction from reads
 * sockets[from] and writes sockets[1 - from]. Each direction runs its own loop, do_read, on_read,
 * pass_on, an optional delay, do_write, on_write, with one operation at a time marked by busy.
 * Both loops share closed, cutting and isFrozen, which decide how a completed operation goes on.
 * Endings meet in finish, which reports once.
 */
#include "fault_link.h"

#include <algorithm>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

const char* const kSideName[2] = {"peer", "target"};
const char* const kDirectionName[2] = {"up", "down"};

// How long a FIN cut waits for both ends to close their sides before it closes anyway.
constexpr std::chrono::milliseconds kDrainTime{1000};

}  // namespace

fault_link::fault_link(int id, asio::io_context& io, tcp::socket accepted, const faults& initial,
                       DoneFunc done_)
    : linkId(id),
      sockets{std::move(accepted), tcp::socket(io)},
      delayTimers{asio::steady_timer(io), asio::steady_timer(io)},
      drainTimer(io),
      current(initial),
      done(std::move(done_)),
      acceptedPeerPort(0),
      acceptedLocalPort(0),
      connected(false),
      isFrozen(false),
      cutting(false),
      closed(false) {
    boost::system::error_code ignored;
    // The ports are taken now because a closed socket can no longer tell them. If the peer has
    // already gone, the error overloads give port 0 and do not throw.
    acceptedPeerPort = sockets[0].remote_endpoint(ignored).port();
    acceptedLocalPort = sockets[0].local_endpoint(ignored).port();
}

// Bytes from the peer wait in its socket until the target answers, since do_read returns while
// connected is false.
void fault_link::start(const tcp::endpoint& target) {
    sockets[1].async_connect(
        target,
        [self = shared_from_this()](const boost::system::error_code& ec) { self->on_connect(ec); });
}

void fault_link::on_connect(const boost::system::error_code& ec) {
    if (closed) return;
    if (ec) {
        finish(std::string("target connect failed: ") + ec.message());
        return;
    }
    connected = true;
    // Without no_delay, Nagle's algorithm could hold small chunks back and add waits beyond the
    // configured delay.
    for (auto& s : sockets) {
        boost::system::error_code ignored;
        s.set_option(tcp::no_delay(true), ignored);
    }
    // A cut at byte 0 set before the target answered happens now.
    setFaults(current);
}

// On a connected link the new faults act at once; before that they are only stored, and on_connect
// applies them. A negative cutAt means no cut.
void fault_link::setFaults(const faults& f) {
    current = f;
    if (closed || cutting || !connected) return;
    for (int from = 0; from < 2; ++from) {
        // cutAt 0 with nothing passed gives 0 >= 0 and cuts at once, and so does a limit set below
        // what has already passed.
        if (current.cutAt[from] >= 0 &&
            totals.passed[from] >= static_cast<std::uint64_t>(current.cutAt[from])) {
            cut(current.cutHow, std::string("cut after ") + std::to_string(totals.passed[from]) +
                                    " bytes " + kDirectionName[from]);
            return;
        }
    }
    for (int from = 0; from < 2; ++from) {
        // A parked chunk must go out before the next read, which would overwrite it in buf. For a
        // busy direction do_read returns at once, and the pending handler finds the new faults in
        // current.
        if (dirs[from].parked && !current.paused[from]) {
            dirs[from].parked = false;
            pass_on(from);
        } else {
            do_read(from);
        }
    }
}

// ---- the loop of one direction ------------------------------------------------

void fault_link::do_read(int from) {
    direction& d = dirs[from];
    if (closed || d.busy || d.parked || d.ended || !connected) return;
    // While a FIN cut drains, both sides are read and discarded whatever the faults say.
    if (!cutting && (isFrozen || current.paused[from])) return;
    d.busy = true;
    sockets[from].async_read_some(
        asio::buffer(d.buf.data(), d.buf.size()),
        [self = shared_from_this(), from](const boost::system::error_code& ec, std::size_t n) {
            self->on_read(from, ec, n);
        });
}

void fault_link::on_read(int from, const boost::system::error_code& ec, std::size_t n) {
    direction& d = dirs[from];
    d.busy = false;
    if (closed) return;
    // While draining, received bytes are discarded and any error counts as the end of that side;
    // the second end finishes the link.
    if (cutting) {
        if (ec) {
            d.ended = true;
            if (dirs[1 - from].ended) finish(cutWhy);
        } else {
            do_read(from);
        }
        return;
    }
    if (ec == asio::error::operation_aborted) return;
    if (ec == asio::error::eof) {
        // Only this direction ends; the other keeps running until its own end. No chunk is waiting
        // here, because the next read starts only after the previous chunk was written or dropped,
        // so the FIN follows the last byte.
        d.ended = true;
        boost::system::error_code ignored;
        sockets[1 - from].shutdown(tcp::socket::shutdown_send, ignored);
        if (dirs[1 - from].ended) finish("both ends closed");
        return;
    }
    if (ec) {
        fail(std::string("read from ") + kSideName[from] + " failed: " + ec.message());
        return;
    }
    if (isFrozen) return;  // completed while freezing: the bytes vanish with the link
    if (current.drop[from]) {
        // Dropped bytes are not counted as passed, so they bring a cutAt no nearer.
        totals.dropped[from] += n;
        do_read(from);
        return;
    }
    if (current.cutAt[from] >= 0) {
        // Places the cut inside a chunk: with cutAt 100, 90 passed and 25 bytes read, left is 10,
        // so 10 bytes are forwarded, on_write reaches 100 and cuts, and 15 are discarded. The min
        // keeps the unsigned subtraction from wrapping when more than cutAt has passed.
        const std::uint64_t left =
            static_cast<std::uint64_t>(current.cutAt[from]) -
            std::min<std::uint64_t>(totals.passed[from],
                                    static_cast<std::uint64_t>(current.cutAt[from]));
        n = static_cast<std::size_t>(std::min<std::uint64_t>(n, left));
        if (n == 0) {
            cut(current.cutHow, std::string("cut after ") + std::to_string(totals.passed[from]) +
                                    " bytes " + kDirectionName[from]);
            return;
        }
    }
    d.held = n;
    pass_on(from);
}

void fault_link::pass_on(int from) {
    direction& d = dirs[from];
    if (isFrozen) return;
    if (current.paused[from]) {
        d.parked = true;  // read before the pause began: it waits for the resume
        return;
    }
    if (current.delay.count() > 0) {
        d.busy = true;
        delayTimers[from].expires_after(current.delay);
        delayTimers[from].async_wait(
            [self = shared_from_this(), from](const boost::system::error_code& e) {
                self->on_delay(from, e);
            });
        return;
    }
    do_write(from);
}

void fault_link::on_delay(int from, const boost::system::error_code& ec) {
    dirs[from].busy = false;
    if (closed) return;
    // Tested before ec on purpose: cut() cancels this timer, and the aborted wait must start the
    // drain read that cut() could not start while busy was set.
    if (cutting) {
        do_read(from);
        return;
    }
    if (ec || isFrozen) return;
    do_write(from);
}

void fault_link::do_write(int from) {
    direction& d = dirs[from];
    d.busy = true;
    asio::async_write(
        sockets[1 - from], asio::buffer(d.buf.data(), d.held),
        [self = shared_from_this(), from](const boost::system::error_code& ec, std::size_t n) {
            self->on_write(from, ec, n);
        });
}

void fault_link::on_write(int from, const boost::system::error_code& ec, std::size_t) {
    direction& d = dirs[from];
    d.busy = false;
    if (closed) return;
    // Once cutting, the result of the write no longer matters; its end frees the direction to join
    // the drain.
    if (cutting) {
        do_read(from);
        return;
    }
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
        fail(std::string("write to ") + kSideName[1 - from] + " failed: " + ec.message());
        return;
    }
    // Counted only when the whole chunk is written. If the limit was lowered meanwhile, the cut
    // comes after this chunk, and the message gives the count really passed.
    totals.passed[from] += d.held;
    d.held = 0;
    if (current.cutAt[from] >= 0 &&
        totals.passed[from] >= static_cast<std::uint64_t>(current.cutAt[from])) {
        cut(current.cutHow, std::string("cut after ") + std::to_string(totals.passed[from]) +
                                " bytes " + kDirectionName[from]);
        return;
    }
    do_read(from);
}

// ---- endings ------------------------------------------------------------------

void fault_link::cut(cut_mode how, const std::string& why) {
    if (closed || cutting) return;
    for (auto& t : delayTimers) t.cancel();
    if (how == cut_mode::rst) {
        fail(why + " (reset)");
        return;
    }
    // A close with unread bytes would send a reset instead of a FIN: shut the sending
    // sides, then read both ends dry until they close theirs.
    cutting = true;
    // why may be extended here but not reported yet: the drain's end or its timeout passes cutWhy
    // to finish.
    cutWhy = why + " (fin)";
    for (auto& s : sockets) {
        boost::system::error_code ignored;
        s.shutdown(tcp::socket::shutdown_send, ignored);
    }
    drainTimer.expires_after(kDrainTime);
    drainTimer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        self->on_drain_timeout(ec);
    });
    // An idle or parked direction starts draining here, and a parked chunk is discarded. A busy
    // one is skipped by do_read and joins from its own handler.
    for (int from = 0; from < 2; ++from) {
        dirs[from].ended = dirs[from].ended || !connected;
        dirs[from].parked = false;
        do_read(from);
    }
    if (dirs[0].ended && dirs[1].ended) finish(cutWhy);
}

void fault_link::on_drain_timeout(const boost::system::error_code& ec) {
    if (closed || ec) return;
    finish(cutWhy);
}

// The sockets stay open, so both ends see a link that has gone silent, not one that closed.
void fault_link::freeze() {
    isFrozen = true;
    for (auto& t : delayTimers) t.cancel();
}

void fault_link::fail(const std::string& why) {
    for (auto& s : sockets) {
        boost::system::error_code ignored;
        // Lingering for zero seconds makes close() discard unsent data and send a reset in place
        // of a FIN.
        s.set_option(asio::socket_base::linger(true, 0), ignored);
    }
    finish(why);
}

void fault_link::stop() { finish("proxy stopping"); }

void fault_link::finish(const std::string& why) {
    if (closed) return;
    // Set before the closes, so that the handlers they abort return early and a second finish does
    // nothing.
    closed = true;
    for (auto& s : sockets) {
        boost::system::error_code ignored;
        s.close(ignored);
    }
    for (auto& t : delayTimers) t.cancel();
    drainTimer.cancel();
    DoneFunc report;
    report.swap(done);  // released here: the callback may hold the proxy's records
    if (report) report(linkId, why, totals);
}
