/*
 * Relays decrypted bytes between a TLS client and a plain TCP target with two read-write loops,
 * one per direction, both begun by start(). Each loop reads again only after its last bytes are
 * written, so a slow receiver holds back its sender. The loops meet at the end: when the target
 * ends, closing turns the client's loop from its next read into do_tls_close. Pending handlers
 * hold the pump through shared_from_this, so it must be owned by a shared_ptr before start().
 */
#include "tls_pump.h"

#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <utility>

namespace asio = boost::asio;
using boost::system::error_code;

tls_pump::tls_pump(asio::ssl::stream<asio::ip::tcp::socket> client_, asio::ip::tcp::socket target)
    : client(std::move(client_)),
      server(std::move(target)),
      closing(false),
      shutdownStarted(false),
      closed(false) {}

void tls_pump::start() {
    error_code ignored;
    client.next_layer().set_option(asio::ip::tcp::no_delay(true), ignored);
    server.set_option(asio::ip::tcp::no_delay(true), ignored);
    do_read(0);
    do_read(1);
}

void tls_pump::do_read(int from) {
    // Reached from on_write when the target ended while client bytes were still being written to
    // it. Those bytes are out now, so the TLS shutdown takes the place of another read.
    if (from == 0 && closing) {
        do_tls_close();
        return;
    }
    direction& d = dirs[from];
    d.reading = true;
    auto handler = [self = shared_from_this(), from](const error_code& ec, std::size_t n) {
        self->on_read(from, ec, n);
    };
    if (from == 0) {
        client.async_read_some(asio::buffer(d.buf), handler);
    } else {
        server.async_read_some(asio::buffer(d.buf), handler);
    }
}

void tls_pump::on_read(int from, const error_code& ec, std::size_t n) {
    direction& d = dirs[from];
    d.reading = false;
    if (closed) return;
    if (from == 0 && closing && ec == asio::error::operation_aborted) {
        // Cancelled below, for the close_notify.
        do_tls_close();
        return;
    }
    const bool end = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
    if (end && from == 0) {
        // The client is done sending: the target hears it, and its answer goes on.
        d.ended = true;
        error_code ignored;
        server.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        if (closing) do_tls_close();
        return;
    }
    if (end) {
        // The target has answered everything: close_notify, once the TLS read in
        // flight (if any) is out of the way.
        d.ended = true;
        closing = true;
        if (dirs[0].reading) {
            error_code ignored;
            // The cancel can come too late: a read that already completed with data is still
            // written to the target, and the do_read(0) after that write starts the shutdown.
            client.next_layer().cancel(ignored);
        } else if (dirs[0].ended) {
            do_tls_close();
        }
        return;
    }
    if (ec) {
        closeAll();
        return;
    }
    d.held = n;
    do_write(from);
}

void tls_pump::do_write(int from) {
    direction& d = dirs[from];
    auto handler = [self = shared_from_this(), from](const error_code& ec, std::size_t n) {
        self->on_write(from, ec, n);
    };
    if (from == 0) {
        asio::async_write(server, asio::buffer(d.buf.data(), d.held), handler);
    } else {
        asio::async_write(client, asio::buffer(d.buf.data(), d.held), handler);
    }
}

void tls_pump::on_write(int from, const error_code& ec, std::size_t) {
    if (closed) return;
    if (ec) {
        closeAll();
        return;
    }
    do_read(from);
}

void tls_pump::do_tls_close() {
    if (shutdownStarted) return;
    shutdownStarted = true;
    client.async_shutdown(
        [self = shared_from_this()](const error_code& ec) { self->on_tls_close(ec); });
}

void tls_pump::on_tls_close(const error_code&) {
    // Answered, or the client closed: either way the tunnel is over.
    closeAll();
}

void tls_pump::closeAll() {
    // Set before the sockets close: closing aborts the other direction's pending operation, whose
    // handler still runs and must return at this flag.
    closed = true;
    error_code ignored;
    client.next_layer().close(ignored);
    server.close(ignored);
}
