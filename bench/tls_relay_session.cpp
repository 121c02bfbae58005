/*
 * Serves one client from the TLS handshake to the close: a chain of single asynchronous steps sets
 * the tunnel up, then startPump begins two copy loops that run side by side. In handshake mode the
 * client's record supplies target before do_connect; in forward mode the constructor has already
 * filled it. A failure during set-up goes through fail, which closes both sockets and reports;
 * once startPump has used up onEnd, errors only call closeAll. Handlers share ownership of the
 * session, so a shared_ptr must own it before start().
 */
#include "tls_relay_session.h"

#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <utility>

#include "bench_flag.h"
#include "dev_text.h"
#include "endpoint_text.h"

namespace asio = boost::asio;
using boost::system::error_code;

// The server socket takes its executor from client, which works because client is declared first
// and so is built first; handlers of both sockets then run on the same context. The endpoint is
// copied, so the caller's pointer is not needed after construction.
tls_relay_session::tls_relay_session(asio::ip::tcp::socket client_, asio::ssl::context& ctx,
                                     const asio::ip::tcp::endpoint* target_, EndFunc onEnd_)
    : client(std::move(client_), ctx),
      server(client.get_executor()),
      handshake(target_ == nullptr),
      onEnd(std::move(onEnd_)),
      record(),
      closing(false),
      shutdownStarted(false),
      closed(false) {
    if (target_ != nullptr) target = *target_;
}

void tls_relay_session::start() {
    client.async_handshake(asio::ssl::stream_base::server,
                           [self = shared_from_this()](const error_code& ec) {
                               self->on_handshake(ec);
                           });
}

void tls_relay_session::on_handshake(const error_code& ec) {
    if (ec) {
        fail("TLS handshake: " + ec.message());
        return;
    }
    if (handshake) {
        do_read_record();
    } else {
        do_connect();
    }
}

void tls_relay_session::do_read_record() {
    // Completes only with all 78 bytes or with an error, so n tells on_read_record how much of a
    // short record had arrived.
    asio::async_read(client, asio::buffer(record),
                     [self = shared_from_this()](const error_code& ec, std::size_t n) {
                         self->on_read_record(ec, n);
                     });
}

void tls_relay_session::on_read_record(const error_code& ec, std::size_t n) {
    if (ec) {
        fail("record read after " + std::to_string(n) + " bytes: " + ec.message());
        return;
    }
    // Byte 0 is not part of the flag: decode gets the other 77 bytes, 1 to 77, and target must be
    // filled here because do_connect uses it next. The record itself stays untouched, since
    // do_write_answer sends it back whole.
    if (!bench_flag::decode(std::string(record.data() + 1, kRecordSize - 1), target)) {
        fail("flag names no target: " + dev_text::printable(std::string(record.data(), 16)));
        return;
    }
    do_connect();
}

void tls_relay_session::do_connect() {
    server.async_connect(target, [self = shared_from_this()](const error_code& ec) {
        self->on_connect(ec);
    });
}

void tls_relay_session::on_connect(const error_code& ec) {
    if (ec) {
        fail("connect to " + endpoint_text::format(target) + ": " + ec.message());
        return;
    }
    if (handshake) {
        do_write_answer();
    } else {
        startPump();
    }
}

void tls_relay_session::do_write_answer() {
    asio::async_write(client, asio::buffer(record),
                      [self = shared_from_this()](const error_code& ec, std::size_t n) {
                          self->on_write_answer(ec, n);
                      });
}

void tls_relay_session::on_write_answer(const error_code& ec, std::size_t) {
    if (ec) {
        fail("answer write: " + ec.message());
        return;
    }
    startPump();
}

// ---- data phase -----------------------------------------------------------------------

void tls_relay_session::startPump() {
    error_code ignored;
    client.next_layer().set_option(asio::ip::tcp::no_delay(true), ignored);
    server.set_option(asio::ip::tcp::no_delay(true), ignored);
    // The swap empties onEnd before the call, which keeps it to one report and frees whatever the
    // callback captured when report goes out of scope. The report also comes before the first
    // read, so no data-phase event can precede it.
    EndFunc report;
    report.swap(onEnd);
    if (report) report(true, SSL_session_reused(client.native_handle()) == 1, std::string());
    do_read(0);
    do_read(1);
}

void tls_relay_session::do_read(int from) {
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

void tls_relay_session::on_read(int from, const error_code& ec, std::size_t n) {
    direction& d = dirs[from];
    // Cleared ahead of every return, because the target's end consults this flag to decide whether
    // a TLS read has to be cancelled.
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
        // When neither branch applies, client bytes are still on their way to the target. Their
        // on_write calls do_read(0), which sees closing and starts the shutdown then.
        if (dirs[0].reading) {
            error_code ignored;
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
    // After a read of 5000 bytes held is 5000, and async_write reports success only when all 5000
    // are out. The buffer is not refilled before that, so no offset has to be kept.
    d.held = n;
    do_write(from);
}

void tls_relay_session::do_write(int from) {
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

void tls_relay_session::on_write(int from, const error_code& ec, std::size_t) {
    if (closed) return;
    if (ec) {
        closeAll();
        return;
    }
    do_read(from);
}

void tls_relay_session::do_tls_close() {
    // Both do_read and on_read can lead here; the flag keeps it to one async_shutdown per session.
    if (shutdownStarted) return;
    shutdownStarted = true;
    client.async_shutdown([self = shared_from_this()](const error_code& ec) {
        self->on_tls_close(ec);
    });
}

void tls_relay_session::on_tls_close(const error_code&) {
    // Answered, or the client closed: either way the tunnel is over.
    closeAll();
}

void tls_relay_session::fail(const std::string& why) {
    // Closing first means the callback finds the session already shut, with closed set.
    closeAll();
    EndFunc report;
    report.swap(onEnd);
    if (report) report(false, false, why);
}

void tls_relay_session::closeAll() {
    closed = true;
    error_code ignored;
    client.next_layer().close(ignored);
    server.close(ignored);
}
