#pragma once

#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

// A target that echoes every byte back, on an ephemeral loopback port and a thread of
// its own, any number of connections at once; a connection ends when its client's
// side does.
//
// Threading: the sessions live on the server's own thread; port() is safe anywhere.
class EchoServer {
public:
    EchoServer();
    ~EchoServer();

    EchoServer(const EchoServer&) = delete;
    EchoServer& operator=(const EchoServer&) = delete;

    unsigned short port() const { return boundPort; }

private:
    class session;

    void do_accept();

    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor;
    unsigned short boundPort;
    std::thread thread;
};
