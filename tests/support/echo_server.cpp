/*
 * Accepts loopback connections and writes back what arrives on each, with all handlers on one
 * thread. A session alternates one read with one full write, and its pending handler is what keeps
 * it alive, so it ends when either fails.
 */
#include "echo_server.h"

#include <memory>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/write.hpp>

namespace asio = boost::asio;
using asio::ip::tcp;

class EchoServer::session : public std::enable_shared_from_this<session> {
public:
    explicit session(tcp::socket s) : sock(std::move(s)) {}

    void do_read() {
        sock.async_read_some(asio::buffer(buf), [self = shared_from_this()](
                                                    boost::system::error_code ec, std::size_t n) {
            self->on_read(ec, n);
        });
    }

private:
    void on_read(const boost::system::error_code& ec, std::size_t n) {
        if (ec) return;
        // The next read starts only after this write completes, so buf is not overwritten while it
        // is being sent.
        asio::async_write(sock, asio::buffer(buf, n),
                          [self = shared_from_this()](boost::system::error_code wec, std::size_t) {
                              if (!wec) self->do_read();
                          });
    }

    tcp::socket sock;
    char buf[16384];
};

EchoServer::EchoServer()
    : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
      boundPort(acceptor.local_endpoint().port()) {
    do_accept();
    thread = std::thread([this] { io.run(); });
}

EchoServer::~EchoServer() {
    // stop() makes run() return even though an accept is still pending; the join must finish
    // before the members that thread uses are destroyed.
    io.stop();
    thread.join();
}

void EchoServer::do_accept() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket s) {
        if (ec) return;
        std::make_shared<session>(std::move(s))->do_read();
        do_accept();
    });
}
