#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

// A target that echoes every byte back, on an ephemeral port of one loopback address
// (127.0.0.1 unless told) and a thread of its own, any number of connections at once,
// plain or TLS; a connection ends when its client's side does. It counts the
// connections it accepted, so a test sees where a dial went.
//
// Threading: the sessions and the TLS context live on the server's own thread;
// port() and accepted() are safe anywhere, setTls() from any thread but that one.
class EchoServer {
public:
    EchoServer();
    explicit EchoServer(const std::string& address,
                        std::shared_ptr<boost::asio::ssl::context> tls = nullptr);
    ~EchoServer();

    EchoServer(const EchoServer&) = delete;
    EchoServer& operator=(const EchoServer&) = delete;

    unsigned short port() const { return boundPort; }
    int accepted() const { return acceptedCount.load(); }
    // The server context for connections accepted from now on (a restarted server on
    // the same port); null: plain.
    void setTls(std::shared_ptr<boost::asio::ssl::context> ctx);

private:
    class session;

    void do_accept();

    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor;
    unsigned short boundPort;
    std::shared_ptr<boost::asio::ssl::context> tls;
    std::atomic<int> acceptedCount{0};
    std::thread thread;
};
