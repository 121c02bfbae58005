#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>

class metrics_server;

// One scrape on the metrics endpoint: reads one request (head only, bounded), writes
// one answer and closes. GET /metrics gets the exposition; another method on it 405;
// any other path 404; a request that does not parse, is too long or too slow is
// closed without an answer.
//
// Threading: every handler runs on the server's context; close() is called there too.
class metrics_session : public std::enable_shared_from_this<metrics_session> {
public:
    metrics_session(boost::asio::ip::tcp::socket socket, std::shared_ptr<metrics_server> server);

    metrics_session(const metrics_session&) = delete;
    metrics_session& operator=(const metrics_session&) = delete;

    void start();
    // Ends the exchange now (the server stops, or needs the room).
    void close();
    // Closed: its last handler may still be queued.
    bool closed() const { return isClosed; }
    // Not closed, and its request has not yet come in whole.
    bool awaitingRequest() const { return !isClosed && !requestIn; }
    // When start() ran.
    std::chrono::steady_clock::time_point startedAt() const { return started; }

private:
    void do_read();
    void on_read(const boost::system::error_code& ec, std::size_t n);
    void do_write();
    void on_write(const boost::system::error_code& ec, std::size_t n);

    const std::shared_ptr<metrics_server> server;
    boost::beast::tcp_stream stream;
    boost::beast::flat_buffer buffer;
    boost::beast::http::request_parser<boost::beast::http::empty_body> parser;
    boost::beast::http::response<boost::beast::http::string_body> response;
    std::chrono::steady_clock::time_point started;
    // The end of the whole exchange, set at the start.
    std::chrono::steady_clock::time_point deadline;
    bool requestIn = false;
    bool isClosed = false;
};
