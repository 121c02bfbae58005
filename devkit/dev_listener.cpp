#include "dev_listener.h"

#include <chrono>
#include <utility>

#include <boost/asio/error.hpp>

#include "net/endpoint_text.h"

namespace asio = boost::asio;

dev_listener::dev_listener(asio::io_context& io, AcceptFunc onAccept_, EventFunc events_)
    : onAccept(std::move(onAccept_)),
      events(std::move(events_)),
      acceptor(io),
      acceptRetry(io),
      closed(false) {}

bool dev_listener::open(const std::string& ip, unsigned port, std::string& error) {
    asio::ip::tcp::endpoint ep;
    if (!endpoint_text::fromParts(ip, port, ep, error)) return false;
    // Each step runs only while ec is clear, so the first failure skips the rest and is the one
    // reported.
    boost::system::error_code ec;
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    // Read back because port 0 lets the system choose one.
    if (!ec) bound = acceptor.local_endpoint(ec);
    if (ec) {
        error = "cannot listen on " + endpoint_text::format(ep) + ": " + ec.message();
        boost::system::error_code ignored;
        acceptor.close(ignored);
        return false;
    }
    return true;
}

void dev_listener::start() { do_accept(); }

void dev_listener::close() {
    // Closing and cancelling do not recall a handler already queued with success; this flag makes
    // it return.
    closed = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    acceptRetry.cancel();
}

void dev_listener::do_accept() {
    acceptor.async_accept(
        [this](const boost::system::error_code& ec, asio::ip::tcp::socket socket) {
            on_accept(ec, std::move(socket));
        });
}

void dev_listener::on_accept(const boost::system::error_code& ec, asio::ip::tcp::socket socket) {
    if (closed) return;
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
        if (events) events("accept failed: " + ec.message());
        // The pause limits a lasting failure to about ten reports a second.
        acceptRetry.expires_after(std::chrono::milliseconds(100));
        acceptRetry.async_wait([this](const boost::system::error_code& e) { on_accept_retry(e); });
        return;
    }
    onAccept(std::move(socket));
    // The owner may have closed the listener from within onAccept.
    if (!closed) do_accept();
}

void dev_listener::on_accept_retry(const boost::system::error_code& ec) {
    if (closed || ec) return;
    do_accept();
}
