/*
 * Relays bytes between two sockets as two independent chains of asynchronous calls, where a
 * finished read starts the write of its bytes and a finished write starts the next read. An end or
 * an error in either chain goes to stop(), which closes both sockets and so finishes the other
 * chain too. A pending handler holds a shared_ptr to the pump, so the pump must be owned by one
 * before start().
 */
#include "byte_pump.h"

#include <algorithm>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>

namespace asio = boost::asio;

byte_pump::byte_pump(side side0, side side1, DoneFunc done_)
    : sockets{std::move(side0.socket), std::move(side1.socket)},
      names{std::move(side0.name), std::move(side1.name)},
      done(std::move(done_)),
      isStopped(false) {
    // What goes into socket i travels in the direction that reads from socket 1 - i.
    const std::string* first[2] = {&side1.first, &side0.first};
    for (int from = 0; from < 2; ++from) {
        // The cap keeps the copy inside buf: 20000 bytes would give held = 16384, and the rest is
        // not sent. These bytes are not added to total, which counts what is read from a socket.
        dirs[from].held = std::min(first[from]->size(), kBufferSize);
        std::copy_n(first[from]->data(), dirs[from].held, dirs[from].buf.data());
    }
}

void byte_pump::start() {
    for (int from = 0; from < 2; ++from) {
        boost::system::error_code ignored;
        sockets[from].lowest_layer().set_option(asio::ip::tcp::no_delay(true), ignored);
    }
    for (int from = 0; from < 2; ++from) {
        // A preloaded direction enters its cycle at the write; on_write then leads it into the
        // ordinary reads.
        if (dirs[from].held > 0) {
            do_write(from);
        } else {
            do_read(from);
        }
    }
}

void byte_pump::stop(const std::string& why) {
    if (isStopped) return;
    // Set before the sockets close and the callback runs, so a nested or later stop() does
    // nothing.
    isStopped = true;
    for (auto& s : sockets) {
        boost::system::error_code ignored;
        s.lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        s.lowest_layer().close(ignored);
    }
    DoneFunc report;
    report.swap(done);  // released here: the callback may hold the pump's owner
    if (report) {
        totals bytes;
        bytes.from0to1 = dirs[0].total;
        bytes.from1to0 = dirs[1].total;
        report(why, bytes);
    }
}

void byte_pump::do_read(int from) {
    direction& d = dirs[from];
    sockets[from].async_read_some(
        asio::buffer(d.buf.data(), d.buf.size()),
        [self = shared_from_this(), from](const boost::system::error_code& ec, std::size_t n) {
            self->on_read(from, ec, n);
        });
}

void byte_pump::on_read(int from, const boost::system::error_code& ec, std::size_t n) {
    // A completion already queued when stop() ran can still arrive with success; it must not start
    // another operation.
    if (isStopped) return;
    if (ec == asio::error::operation_aborted) return;
    // A TLS peer that closes its socket without a close notification ends like one
    // that sends it.
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
        stop(names[from] + " closed");
        return;
    }
    if (ec) {
        stop("read from " + names[from] + " failed: " + ec.message());
        return;
    }
    dirs[from].held = n;
    dirs[from].total += n;
    do_write(from);
}

void byte_pump::do_write(int from) {
    direction& d = dirs[from];
    // async_write completes after all held bytes are written or on an error, so buf must stay
    // untouched until on_write.
    asio::async_write(
        sockets[1 - from], asio::buffer(d.buf.data(), d.held),
        [self = shared_from_this(), from](const boost::system::error_code& ec, std::size_t n) {
            self->on_write(from, ec, n);
        });
}

void byte_pump::on_write(int from, const boost::system::error_code& ec, std::size_t) {
    if (isStopped) return;
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
        stop("write to " + names[1 - from] + " failed: " + ec.message());
        return;
    }
    dirs[from].held = 0;
    do_read(from);
}
