/*
 * Takes a tunnel from an accepted local socket to a running byte pump and back down, as a chain of
 * asynchronous steps. The local side arms its watchdog and posts the relay side's start; the relay
 * side connects, does a TLS handshake if isssl is set, writes its record, collects the answer and
 * then starts the pump on both sides. In the pump each side alternates a read from its own socket
 * with a write of the same buffer into its partner's. Completion handlers check stopped first,
 * because they can still arrive after stop() has run.
 */
#include "local_relay_connection.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "client_stats.h"
#include "local_relay_pair.h"
#include "loghelper.h"
#include "tcp_keepalive.h"

using boost::system::error_code;
using loghelper::kv;
namespace asio = boost::asio;
namespace ph = std::placeholders;

// ---- construction -------------------------------------------------------------

local_relay_connection::local_relay_connection(IOService& io_, asio::ssl::context* ctx,
                                               const std::shared_ptr<local_relay_pair>& p,
                                               const std::string& peerip_, int peerport_,
                                               const relay_timings& timings_)
    : local_relay_base_connection(io_, ctx),
      procstate(1),
      isLocal(true),
      buf(kBufferSize),
      pair(p),
      strand(asio::make_strand(io_)),
      timings(timings_),
      handlerMemory(std::make_shared<handler_memory>()) {
    // These two are base class members, so they are assigned here and not in the initializer list.
    peerip = peerip_;
    peerport = peerport_;
}

local_relay_connection::local_relay_connection(bool roleA, IOService& io_,
                                               asio::ssl::context* ctx,
                                               const std::shared_ptr<local_relay_pair>& p,
                                               const std::string& connflag,
                                               const std::string& relayip, int relayport,
                                               const relay_timings& timings_)
    : local_relay_base_connection(io_, ctx),
      procstate(1),
      role(roleA ? "a" : "b"),
      isLocal(false),
      buf(kBufferSize),
      pair(p),
      strand(asio::make_strand(io_)),
      timings(timings_),
      handlerMemory(std::make_shared<handler_memory>()) {
    // Role letter and flag travel as one string: roleA with the flag "xyz" gives "axyz", which
    // sendRecord() splits again after the first character.
    hello = role + connflag;
    peerip = relayip;
    peerport = relayport;
}

// Every handler keeps the connection alive and runs in the tunnel's strand; the
// pump's read and write handlers also carry the connection's handler memory.
template <class Member>
auto local_relay_connection::ioHandler(Member member) {
    // The strand is copied into the handler here, so a strand assigned to the connection later
    // does not change operations already started. shared_from_this() needs a connection owned by a
    // shared_ptr, so this cannot be used from a constructor.
    return asio::bind_executor(
        strand,
        make_custom_alloc_handler(handlerMemory,
                                  std::bind(member, shared_from_this(), ph::_1, ph::_2)));
}

template <class Member>
auto local_relay_connection::timerHandler(Member member) {
    // Also serves the connect and the TLS handshake, whose completions carry only an error code.
    // These handlers do without the handler memory, which leaves its few blocks to the reads and
    // writes.
    return asio::bind_executor(strand, std::bind(member, shared_from_this(), ph::_1));
}

// Turns off Nagle's algorithm, so that small pieces of tunnel data are not held back to be merged.
// Both callers treat false as a failed connection and stop the tunnel.
bool local_relay_connection::setNoDelay() {
    error_code ec;
    tcpSocket().set_option(asio::ip::tcp::no_delay(true), ec);
    return !ec;
}

// ---- local side start -----------------------------------------------------------

void local_relay_connection::handle_local_connect(const error_code& ec) {
    if (stopped) return;
    if (ec) {
        // The relay side has not been started yet, but it still has to be told, so that both sides
        // let go of each other.
        stop(false);
        return;
    }
    LOG_STMT(Info, key) << "handle_local_connect|" << kv("isLocal", isLocal)
                        << kv("peerip", peerip) << kv("peerport", peerport)
                        << kv("key", loghelper::masked) << kv("msg", "connect success");
    if (!setNoDelay()) {
        stop(false);
        return;
    }
    // Set before the timer is armed, because handleTimeout() measures the idle time from it.
    lastactive = clock::now();
    armWatchdog();
    buf.clear();
    // State 3 selects local_wait_limit. This side's lastactive is not refreshed until data flows,
    // so the relay side's whole setup has to fit into that one limit.
    procstate = 3;
    if (partner) {
        // The bound pointer keeps the relay side alive until the posted call runs, even if this
        // side stops and drops its own reference in between.
        asio::post(strand, std::bind(&local_relay_connection::startRemote, partner));
    }
}

// ---- relay side: connect, record, answer -----------------------------------------

int local_relay_connection::startRemote() {
    if (stopped) return 0;
    procstate = 2;
    error_code ec;
    const asio::ip::address address = asio::ip::make_address(peerip, ec);
    // Checked before the cast below, which would turn 65537 into port 1. An address error already
    // in ec is kept.
    if (!ec && (peerport <= 0 || peerport > 65535)) ec = asio::error::invalid_argument;
    if (ec) {
        // Only a numeric address and a real port are connected to; anything else
        // ends this tunnel like a failed connect.
        handle_remote_connect(ec);
        return 0;
    }
    const asio::ip::tcp::endpoint endpoint(address, static_cast<unsigned short>(peerport));
    // This side's watchdog is armed only after the connect. In a linked tunnel the local side's
    // wait limit bounds this step, and its stop ends this side too.
    tcpSocket().async_connect(endpoint,
                              timerHandler(&local_relay_connection::handle_remote_connect));
    return 0;
}

void local_relay_connection::handle_remote_connect(const error_code& ec) {
    if (stopped) return;
    if (ec) {
        LOG_STMT(Error, key) << "handle_remote_connect|" << kv("isLocal", isLocal)
                             << kv("ec", ec.value()) << kv("errer", ec.message())
                             << kv("connflag", loghelper::masked)
                             << kv("msg", "connect failed");
        // Setup failures are counted by stage: connect here, tls in handle_handshake(), exchange
        // for the record and the answer. A side that was already stopped returns above and is not
        // counted.
        Singleton<client_stats>::instance().handshakeFailed(client_stats::HandshakeFailure::connect);
        stop(false);
        return;
    }
    LOG_STMT(Info, key) << "handle_remote_connect|" << kv("isLocal", isLocal)
                        << kv("isssl", isssl) << kv("peerip", peerip)
                        << kv("peerport", peerport) << kv("key", loghelper::masked)
                        << kv("msg", "remote connect success");
    if (!setNoDelay()) {
        stop(false);
        return;
    }
    // A relay whose host vanishes mid-tunnel is otherwise never noticed: the data
    // phase has no time-out of its own. A tunnel without it still works.
    error_code kec;
    if (!tcp_keepalive().applyTo(tcpSocket(), kec)) {
        LOG_STMT(Warn, key) << "handle_remote_connect|" << kv("ec", kec.value())
                            << kv("error", kec.message()) << kv("msg", "keepalive not set");
    }
    lastactive = clock::now();
    armWatchdog();
    if (isssl) {
        // Has to be set before the handshake starts: a certificate that does not verify then fails
        // the handshake, and handle_handshake() ends the tunnel.
        sslsock->set_verify_mode(asio::ssl::verify_peer);
        sslsock->async_handshake(asio::ssl::stream_base::client,
                                 timerHandler(&local_relay_connection::handle_handshake));
    } else {
        sendRecord();
    }
}

// Does not refresh lastactive, so the handshake and the writing of the record share one
// relay_step_limit.
void local_relay_connection::handle_handshake(const error_code& ec) {
    if (stopped) return;
    if (ec) {
        LOG_STMT(Error, key) << "local_relay_connection::handle_handshake|"
                             << kv("ec", ec.value()) << kv("error", ec.message())
                             << kv("msg", "hand shake failed");
        Singleton<client_stats>::instance().handshakeFailed(client_stats::HandshakeFailure::tls);
        stop(false);
        return;
    }
    LOG_STMT(Info, key) << "local_relay_connection::handle_handshake|"
                        << kv("msg", "hand shake ok");
    sendRecord();
}

// Borrows the pump's buffer for the record, which works because no tunnel data flows yet;
// handle_remote_write() clears it again. hello must hold at least the role letter, or the length
// hello.size() - 1 would wrap around; the relay side's constructor ensures that.
void local_relay_connection::sendRecord() {
    buf.clear();
    relay_record::encode(hello[0], hello.data() + 1, hello.size() - 1, buf.data());
    buf.resize(RELAY_RECORD_LEN);
    SendRemoteData();
}

void local_relay_connection::SendRemoteData() {
    if (isssl) {
        asio::async_write(*sslsock, asio::buffer(buf.data(), buf.size()),
                          ioHandler(&local_relay_connection::handle_remote_write));
    } else {
        asio::async_write(*sock, asio::buffer(buf.data(), buf.size()),
                          ioHandler(&local_relay_connection::handle_remote_write));
    }
}

void local_relay_connection::handle_remote_write(const error_code& ec, std::size_t n) {
    if (stopped) return;
    if (ec) {
        LOG_STMT(Error, key) << "handle_remote_write|" << kv("isLocal", isLocal)
                             << kv("ec", ec.value()) << kv("error", ec.message())
                             << kv("msg", "handle_remote_write error");
        Singleton<client_stats>::instance().handshakeFailed(client_stats::HandshakeFailure::exchange);
        stop(false);
        return;
    }
    lastactive = clock::now();
    // async_write reports success only once the whole buffer is written, so n is normally the full
    // record and the branch below finds nothing left to send.
    buf.consume(n);
    if (!buf.empty()) {
        SendRemoteData();
        return;
    }
    buf.clear();
    start_remote_receive();
}

void local_relay_connection::start_remote_receive() {
    read_remote_cmd(cmd.space(), cmd.missing());
}

void local_relay_connection::read_remote_cmd(unsigned char* dest, std::size_t length) {
    // Never more than the rest of the answer: bytes behind it belong to the tunnel
    // and are left in the socket for the pump.
    if (isssl) {
        sslsock->async_read_some(asio::buffer(dest, length),
                                 ioHandler(&local_relay_connection::handle_remote_read));
    } else {
        sock->async_read_some(asio::buffer(dest, length),
                              ioHandler(&local_relay_connection::handle_remote_read));
    }
}

void local_relay_connection::handle_remote_read(const error_code& ec, std::size_t n) {
    if (stopped) return;
    if (ec) {
        LOG_STMT(Error, key) << "handle_remote_read|" << kv("isLocal", isLocal)
                             << kv("ec", ec.value()) << kv("error", ec.message())
                             << kv("msg", "handle_remote_read error");
        Singleton<client_stats>::instance().handshakeFailed(client_stats::HandshakeFailure::exchange);
        stop(false);
        return;
    }
    lastactive = clock::now();
    // The answer may come in pieces: after 30 of its 78 bytes, 48 are missing and the next read
    // asks for at most those. Each piece also restarts the step limit through lastactive.
    cmd.commit(n);
    if (cmd.judge() == relay_record::need_more) {
        read_remote_cmd(cmd.space(), cmd.missing());
        return;
    }
    on_startProxy();
    // The local side must not read before this point: its data is written into this side's socket,
    // where it could mix with a record still being sent.
    if (partner) asio::post(strand, std::bind(&local_relay_connection::on_startProxy, partner));
}

// ---- setup watchdog ---------------------------------------------------------------

void local_relay_connection::armWatchdog() {
    // Setting a new expiry cancels a wait still pending on the timer; that wait's handler then
    // gets an error and ends.
    timer.expires_after(timings.watchdog_tick);
    timer.async_wait(timerHandler(&local_relay_connection::handleTimeout));
}

void local_relay_connection::handleTimeout(const error_code& ec) {
    // Cancelled, or the data phase has begun: the watchdog ends here.
    if (stopped || ec || procstate > 3) return;
    const auto limit = procstate == 3 ? timings.local_wait_limit : timings.relay_step_limit;
    // The limit is tested only when a tick fires, so closing can come up to a tick late. With a
    // tick of 1 s and a limit of 10 s, for example, 9.5 s of silence arms the timer again and the
    // next tick, at 10.5 s, closes.
    if (clock::now() - lastactive < limit) {
        armWatchdog();
        return;
    }
    LOG_STMT(Error, key) << "handleTimeout|" << kv("isLocal", isLocal)
                         << kv("procstate", procstate) << kv("peerip", peerip)
                         << kv("peerport", peerport) << kv("msg", "close the connection");
    Singleton<client_stats>::instance().watchdogClosed(
        procstate == 3 ? client_stats::WatchdogReason::local_wait
                       : client_stats::WatchdogReason::relay_step);
    stop(false);
}

// ---- data pump ----------------------------------------------------------------------

void local_relay_connection::on_startProxy() {
    if (stopped) return;
    LOG_STMT(Info, key) << "on_startProxy|" << kv("isssl", isssl) << kv("isLocal", isLocal)
                        << kv("key", loghelper::masked);
    // This ends the watchdog: the timer is not cancelled, but its next tick sees a state above 3
    // and does not arm again.
    procstate = 4;
    // Counted on the local side alone, so that a tunnel counts once; the time runs from the
    // accept.
    if (isLocal) Singleton<client_stats>::instance().tunnelSetUp(clock::now() - acceptedAt);
    ReadProxyData();
}

// Called only when the previous data has been written out completely. A slow receiver thus holds
// back the reading, and a direction never has more than kBufferSize (16384) bytes waiting here.
void local_relay_connection::ReadProxyData() {
    // The buffer is empty here, so one read takes up to the whole buffer.
    if (isssl) {
        sslsock->async_read_some(asio::buffer(buf.space(), buf.space_size()),
                                 ioHandler(&local_relay_connection::handle_proxy_read));
    } else {
        sock->async_read_some(asio::buffer(buf.space(), buf.space_size()),
                              ioHandler(&local_relay_connection::handle_proxy_read));
    }
}

void local_relay_connection::handle_proxy_read(const error_code& ec, std::size_t n) {
    if (stopped) return;
    if (ec == asio::error::operation_aborted) {
        stop(false);
        return;
    }
    if (ec) {
        LOG_STMT(Error, key) << "handle_proxy_read|" << kv("isLocal", isLocal)
                             << kv("ec", ec.value()) << kv("error", ec.message())
                             << kv("msg", "handle_proxy_read error");
        if (isLocal) {
            // The local program is done sending; what the relay still sends gets a
            // short time to reach it before both sides close.
            timer.cancel();
            // Reuses the watchdog's timer. A tick already queued does no harm, since procstate is
            // 4 by now. This side reads no more, while the relay side's pump goes on writing into
            // this socket until the time is up or that side stops.
            timer.expires_after(timings.close_grace);
            timer.async_wait(timerHandler(&local_relay_connection::handleStopTimeout));
        } else {
            stop(false);
        }
        return;
    }
    lastactive = clock::now();
    if (isLocal) Singleton<client_stats>::instance().bytesToRelay(n);
    else Singleton<client_stats>::instance().bytesFromRelay(n);
    // The bytes were read into the space behind the buffer's contents; growing the size makes them
    // part of what is sent.
    buf.resize(buf.size() + n);
    SendProxyData();
}

void local_relay_connection::SendProxyData() {
    if (!partner) {
        // A relay side started on its own (no tunnel) has nowhere to send.
        stop(false);
        return;
    }
    // Only points into buf, so buf must stay untouched until the write completes; no read is
    // started before then.
    const asio::const_buffer data(buf.data(), buf.size());
    // The partner's isssl decides, not this side's, because the write goes into the partner's
    // socket and the two sides can differ. The handler is still this side's own, which keeps buf
    // alive during the write.
    if (partner->isssl) {
        asio::async_write(*partner->sslsock, data,
                          ioHandler(&local_relay_connection::handle_proxy_write));
    } else {
        asio::async_write(*partner->sock, data,
                          ioHandler(&local_relay_connection::handle_proxy_write));
    }
}

void local_relay_connection::handle_proxy_write(const error_code& ec, std::size_t n) {
    if (stopped) return;
    if (ec == asio::error::operation_aborted) {
        // The partner closed its socket under this write; its stop is on its way.
        stop(false);
        return;
    }
    if (ec) {
        LOG_STMT(Error, key) << "handle_proxy_write|" << kv("isLocal", isLocal)
                             << kv("ec", ec.value()) << kv("error", ec.message())
                             << kv("msg", "handle_proxy_write error");
        stop(false);
        return;
    }
    lastactive = clock::now();
    buf.consume(n);
    if (!buf.empty()) {
        SendProxyData();
        return;
    }
    buf.clear();
    ReadProxyData();
}

// Ends the grace period begun in handle_proxy_read(). If the tunnel stops earlier, stop() cancels
// the timer and nothing is left to do here.
void local_relay_connection::handleStopTimeout(const error_code& ec) {
    if (stopped || ec) return;
    stop(false);
}

// ---- the end ---------------------------------------------------------------------------

void local_relay_connection::stop(bool frompartner) {
    if (stopped) return;
    // Set before anything else, so that a call leading back here returns at once and handlers of
    // aborted operations do nothing.
    stopped = true;
    if (partner) {
        // Only this side reports the tunnel's end.
        partner->pair.reset();
        // If the local side fails, it posts on_partnerStop() and the relay side runs stop(true).
        // That call posts nothing back, drops the relay side's reference to the local side, and
        // finds its own pair already cleared, so the end is reported once.
        if (!frompartner) {
            asio::post(strand, std::bind(&local_relay_connection::on_partnerStop, partner));
        }
        // Breaks the ownership cycle between the two sides from this end.
        partner.reset();
    }
    close();
    timer.cancel();
    // The lock keeps the pair alive through p->stop(). If the pair is already gone, the tunnel
    // ends without a report.
    if (std::shared_ptr<local_relay_pair> p = pair.lock()) {
        pair.reset();
        p->stop();
    }
}

void local_relay_connection::on_partnerStop() {
    // Both sides can fail before the posted call gets its turn; this side has then already stopped
    // by itself.
    if (stopped) return;
    LOG_STMT(Info, key) << "on_partnerStop|" << kv("isLocal", isLocal)
                        << kv("procstate", procstate) << kv("key", loghelper::masked);
    stop(true);
}

local_relay_connection::~local_relay_connection() {}
