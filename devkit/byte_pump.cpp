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
      isStopped(false),
      closeTimer(sockets[0].get_executor()) {
    // What goes into socket i travels in the direction that reads from socket 1 - i.
    const std::string* first[2] = {&side1.first, &side0.first};
    for (int from = 0; from < 2; ++from) {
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
    report(why);
    closeAll();
}

bool byte_pump::report(const std::string& why) {
    if (isStopped) return false;
    isStopped = true;
    DoneFunc fn;
    fn.swap(done);  // released here: the callback may hold the pump's owner
    if (fn) {
        totals bytes;
        bytes.from0to1 = dirs[0].total;
        bytes.from1to0 = dirs[1].total;
        fn(why, bytes);
    }
    return true;
}

void byte_pump::endCleanly(const std::string& why) {
    if (!report(why)) return;
    bool waiting = false;
    for (int side = 0; side < 2; ++side) {
        if (!sockets[side].isTls()) {
            closeSide(side);
            continue;
        }
        // The side that ended with its close_notify is answered with ours too.
        waiting = true;
        notifyDue[side] = true;
        if (!dirs[1 - side].writing) sendCloseNotify(side);
    }
    if (!waiting) return;
    closeTimer.expires_after(kCloseNotifyWait);
    closeTimer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (!ec) self->closeAll();
    });
}

void byte_pump::sendCloseNotify(int side) {
    notifyDue[side] = false;
    // The read in flight ends here (no write is): the shutdown reads the answer itself.
    // Behind a read that has met the end of stream, its own read would wait for a
    // readiness that never comes again.
    boost::system::error_code ignored;
    sockets[side].lowest_layer().cancel(ignored);
    sockets[side].tlsStream().async_shutdown(
        [self = shared_from_this(), side](const boost::system::error_code&) {
            self->on_close_notify(side);
        });
}

void byte_pump::on_close_notify(int side) {
    // Answered, refused or cut short: the side is done either way.
    closeSide(side);
    if (!open[0] && !open[1]) closeTimer.cancel();
}

void byte_pump::closeSide(int side) {
    notifyDue[side] = false;
    if (!open[side]) return;
    open[side] = false;
    boost::system::error_code ignored;
    sockets[side].lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    sockets[side].lowest_layer().close(ignored);
}

void byte_pump::closeAll() {
    closeSide(0);
    closeSide(1);
    closeTimer.cancel();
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
    if (isStopped) return;
    if (ec == asio::error::operation_aborted) return;
    if (ec == asio::error::eof) {
        endCleanly(names[from] + " closed");
        return;
    }
    // A TLS peer that closes its socket without a close notification is reported as
    // closed too, but its cut goes on as a cut: no close_notify for the other side.
    if (ec == asio::ssl::error::stream_truncated) {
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
    d.writing = true;
    asio::async_write(
        sockets[1 - from], asio::buffer(d.buf.data(), d.held),
        [self = shared_from_this(), from](const boost::system::error_code& ec, std::size_t n) {
            self->on_write(from, ec, n);
        });
}

void byte_pump::on_write(int from, const boost::system::error_code& ec, std::size_t) {
    dirs[from].writing = false;
    if (isStopped) {
        // A clean end waited for this write before the close_notify into its socket.
        if (notifyDue[1 - from] && open[1 - from]) sendCloseNotify(1 - from);
        return;
    }
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
        stop("write to " + names[1 - from] + " failed: " + ec.message());
        return;
    }
    dirs[from].held = 0;
    do_read(from);
}
