#include "metrics_session.h"

#include <algorithm>

#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "metrics_server.h"

using boost::system::error_code;
namespace beast = boost::beast;
namespace http = beast::http;

metrics_session::metrics_session(boost::asio::ip::tcp::socket socket,
                                 std::shared_ptr<metrics_server> server_)
    : server(std::move(server_)), stream(std::move(socket)), buffer(server->lim.max_request) {
    parser.header_limit(static_cast<std::uint32_t>(server->lim.max_request));
    // A scrape has no body; one that comes with a body is not a scrape.
    parser.body_limit(0);
}

void metrics_session::start() {
    // One deadline for the whole exchange: a scraper that stops reading or writing
    // half-way is closed when it passes. The head has a shorter one of its own, so
    // that a client sending half a request holds a session for a short while only.
    started = std::chrono::steady_clock::now();
    deadline = started + server->lim.timeout;
    stream.expires_after(std::min(server->lim.head_timeout, server->lim.timeout));
    do_read();
}

void metrics_session::close() {
    isClosed = true;
    error_code ignored;
    stream.socket().close(ignored);
}

void metrics_session::do_read() {
    http::async_read(stream, buffer, parser,
                     std::bind(&metrics_session::on_read, shared_from_this(),
                               std::placeholders::_1, std::placeholders::_2));
}

void metrics_session::on_read(const error_code& ec, std::size_t) {
    // Malformed, too long, too slow, or gone: nothing is owed to such a peer.
    if (ec) {
        close();
        return;
    }
    requestIn = true;
    stream.expires_at(deadline);
    const auto& request = parser.get();
    const beast::string_view target = request.target();
    const bool metrics = target == "/metrics" || target.starts_with("/metrics?");
    response.version(request.version());
    response.keep_alive(false);
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    if (!metrics) {
        response.result(http::status::not_found);
        response.body() = "not found\n";
    } else if (request.method() != http::verb::get) {
        response.result(http::status::method_not_allowed);
        response.set(http::field::allow, "GET");
        response.body() = "method not allowed\n";
    } else {
        response.result(http::status::ok);
        response.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
        response.body() = server->body();
    }
    response.prepare_payload();
    do_write();
}

void metrics_session::do_write() {
    http::async_write(stream, response,
                      std::bind(&metrics_session::on_write, shared_from_this(),
                                std::placeholders::_1, std::placeholders::_2));
}

void metrics_session::on_write(const error_code& ec, std::size_t) {
    if (!ec) {
        error_code ignored;
        stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    }
    close();
}
