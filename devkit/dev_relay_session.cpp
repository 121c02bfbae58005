#include "dev_relay_session.h"

#include <cstdio>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream_base.hpp>

#include "net/endpoint_text.h"
#include "log/loghelper.h"

namespace asio = boost::asio;

dev_relay_session::dev_relay_session(asio::ip::tcp::socket socket_,
                                     std::chrono::milliseconds pairTimeout_, RecordFunc onRecord_,
                                     EndFunc onEnd_, std::shared_ptr<asio::ssl::context> tls_)
    : socket(std::move(socket_)),
      tls(std::move(tls_)),
      timer(socket.get_executor()),
      pairTimeout(pairTimeout_),
      onRecord(std::move(onRecord_)),
      onEnd(std::move(onEnd_)),
      record(),
      haveRecord(false),
      isStopped(false) {
    boost::system::error_code ec;
    // Saved now because the address can no longer be read from the socket once it is closed or
    // released.
    const asio::ip::tcp::endpoint remote = socket.lowest_layer().remote_endpoint(ec);
    peerText = ec ? std::string("?") : endpoint_text::format(remote);
}

// Needs a shared_ptr owner already, since the handlers keep the session alive through
// shared_from_this().
void dev_relay_session::start() {
    timer.expires_after(pairTimeout);
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        self->on_pair_timeout(ec);
    });
    if (tls) {
        do_sniff();
    } else {
        do_read_record();
    }
}

void dev_relay_session::do_sniff() {
    socket.lowest_layer().async_wait(
        asio::ip::tcp::socket::wait_read,
        [self = shared_from_this()](const boost::system::error_code& ec) { self->on_sniff(ec); });
}

void dev_relay_session::on_sniff(const boost::system::error_code& ec) {
    if (isStopped) return;
    if (ec == asio::error::operation_aborted) return;
    // A TLS connection opens with a handshake record (content type 22); a relay
    // record opens with its role letter.
    unsigned char first = 0;
    boost::system::error_code peekError;
    // Peeking leaves the byte in the socket for whichever reader follows, the handshake or the
    // record read.
    const std::size_t n = socket.lowest_layer().receive(
        asio::buffer(&first, 1), asio::socket_base::message_peek, peekError);
    if (ec || peekError || n == 0) {
        stop("closed before record bytes=0 peer=" + peerText);
        return;
    }
    // An 'a' (0x61) goes on as plain, and so does any other byte but 0x16; on_read_record()
    // rejects the wrong letters.
    if (first != 0x16) {
        do_read_record();
        return;
    }
    socket.upgrade(*tls);
    socket.tlsStream().async_handshake(
        asio::ssl::stream_base::server,
        [self = shared_from_this()](const boost::system::error_code& hec) {
            self->on_handshake(hec);
        });
}

void dev_relay_session::on_handshake(const boost::system::error_code& ec) {
    if (isStopped) return;
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
        stop("tls handshake failed error=" + ec.message() + " peer=" + peerText);
        return;
    }
    do_read_record();
}

void dev_relay_session::do_read_record() {
    // Exactly 78 bytes: anything the peer sends behind its record stays in the socket
    // and belongs to the tunnel.
    asio::async_read(socket, asio::buffer(record),
                     [self = shared_from_this()](const boost::system::error_code& ec,
                                                 std::size_t n) { self->on_read_record(ec, n); });
}

void dev_relay_session::on_read_record(const boost::system::error_code& ec, std::size_t n) {
    if (isStopped) return;
    if (ec == asio::error::operation_aborted) return;
    // n counts what arrived before the failure, so a peer that closes after 40 bytes is reported
    // as bytes=40.
    if (ec) {
        stop("closed before record bytes=" + std::to_string(n) + " peer=" + peerText);
        return;
    }
    if (role() != 'a' && role() != 'b') {
        char code[8];
        // The cast prevents sign extension where char is signed: byte 0xff prints as 0xff, which
        // fits the buffer, not as 0xffffffff.
        std::snprintf(code, sizeof(code), "0x%02x", static_cast<unsigned char>(role()));
        stop(std::string("rejected role=") + code + " peer=" + peerText);
        return;
    }
    // The timer keeps running from here; this flag only changes what its expiry reports.
    haveRecord = true;
    if (onRecord) onRecord(shared_from_this());
}

void dev_relay_session::on_pair_timeout(const boost::system::error_code& ec) {
    if (isStopped) return;
    if (ec == asio::error::operation_aborted) return;
    if (haveRecord) {
        stop(std::string("unpaired timeout role=") + role() + " flag=" + loghelper::masked +
             " peer=" + peerText);
    } else {
        stop("unpaired timeout before record peer=" + peerText);
    }
}

dev_stream dev_relay_session::release() {
    // Makes a later stop() return before it touches the moved-from socket.
    isStopped = true;
    timer.cancel();
    onRecord = nullptr;
    onEnd = nullptr;
    return std::move(socket);
}

void dev_relay_session::stop(const std::string& why) {
    if (isStopped) return;
    isStopped = true;
    timer.cancel();
    boost::system::error_code ignored;
    // Closing aborts the pending operations, whose handlers then find isStopped set and return.
    socket.lowest_layer().close(ignored);
    EndFunc report;
    report.swap(onEnd);  // the callback may hold the owner's state: release it now
    onRecord = nullptr;
    if (report) report(shared_from_this(), why);
}
