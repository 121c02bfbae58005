#pragma once

#include <functional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

// The listening socket of a development peer: binds (address reuse on), accepts in a
// loop and hands every accepted socket to its owner. A failed accept (out of
// descriptors and the like) is reported and retried shortly instead of spinning.
//
// Threading: open() runs on the owner's controlling thread before the I/O thread
// starts; everything after it, close() included, runs on the owner's I/O thread.
// The owner keeps this object alive until that thread is joined.
class dev_listener {
public:
    // One accepted socket.
    typedef std::function<void(boost::asio::ip::tcp::socket socket)> AcceptFunc;
    // One printable line about a failed accept.
    typedef std::function<void(const std::string& line)> EventFunc;

    dev_listener(boost::asio::io_context& io, AcceptFunc onAccept, EventFunc events);

    dev_listener(const dev_listener&) = delete;
    dev_listener& operator=(const dev_listener&) = delete;

    // Binds ip:port and listens. False, with a reason, when that fails.
    bool open(const std::string& ip, unsigned port, std::string& error);
    // Starts accepting.
    void start();
    // Stops accepting; no socket is handed on after this.
    void close();
    // The bound endpoint (valid after open).
    boost::asio::ip::tcp::endpoint endpoint() const { return bound; }

private:
    void do_accept();
    void on_accept(const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket);
    void on_accept_retry(const boost::system::error_code& ec);

    AcceptFunc onAccept;
    EventFunc events;
    boost::asio::ip::tcp::acceptor acceptor;
    boost::asio::steady_timer acceptRetry;
    boost::asio::ip::tcp::endpoint bound;
    bool closed;
};
