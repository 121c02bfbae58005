#include "tunnel/tls_close.h"

using boost::system::error_code;

tls_close::tls_close(boost::asio::steady_timer& timer_, const relay_timings& timings_)
    : timer(timer_), timings(timings_) {}

void tls_close::start(ssl_socket& stream_, const std::shared_ptr<local_relay_connection>& owner_) {
    stream = &stream_;
    owner = owner_;
    // Bounded: a relay that never answers the close_notify (or never reads it), or
    // never takes the write it waits behind, is closed when the time is up.
    timer.expires_after(timings.tls_close);
    timer.async_wait([this, keep = owner_](const error_code& ec) { on_timer(ec); });
    if (partnerWriting) {
        // Queued behind that write, the shutdown would complete with it and never
        // write its alert: it starts once the write is over (writeOver).
        closeNotifyDue = true;
        return;
    }
    sendCloseNotify();
}

void tls_close::sendCloseNotify() {
    // This side's own read, if one is in flight (the local program ended first), ends
    // here, so that the shutdown reads the relay's answer itself: behind a read that
    // has met a bare end of stream, its read would wait for a readiness that never
    // comes again, until tls_close. No write is in flight by now.
    error_code ignored;
    stream->next_layer().cancel(ignored);
    stream->async_shutdown(
        [this, keep = owner.lock()](const error_code& ec) { on_shutdown(ec); });
}

void tls_close::writeOver() {
    partnerWriting = false;
    if (!closeNotifyDue) return;
    closeNotifyDue = false;
    sendCloseNotify();
}

void tls_close::close() {
    error_code ignored;
    stream->next_layer().close(ignored);
}

void tls_close::on_shutdown(const error_code&) {
    // Answered, failed or cut short by the timer: either way the connection is done.
    close();
    timer.cancel();
}

void tls_close::on_timer(const error_code& ec) {
    if (ec) return;
    closeNotifyDue = false;
    close();
}
