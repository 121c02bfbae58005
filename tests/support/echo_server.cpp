#include "echo_server.h"

#include <future>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "dial/dial_stream.h"

namespace asio = boost::asio;
using asio::ip::tcp;

class EchoServer::session : public std::enable_shared_from_this<session> {
public:
    explicit session(dial_stream s) : stream(std::move(s)) {}

    void start() {
        if (!stream.isTls()) return do_read();
        stream.tlsStream().async_handshake(
            asio::ssl::stream_base::server,
            [self = shared_from_this()](const boost::system::error_code& ec) {
                if (!ec) self->do_read();
            });
    }

private:
    void do_read() {
        stream.async_read_some(asio::buffer(buf), [self = shared_from_this()](
                                                      boost::system::error_code ec, std::size_t n) {
            self->on_read(ec, n);
        });
    }

    void on_read(const boost::system::error_code& ec, std::size_t n) {
        if (ec) return;
        asio::async_write(stream, asio::buffer(buf, n),
                          [self = shared_from_this()](boost::system::error_code wec, std::size_t) {
                              if (!wec) self->do_read();
                          });
    }

    dial_stream stream;
    char buf[16384];
};

EchoServer::EchoServer() : EchoServer("127.0.0.1") {}

EchoServer::EchoServer(const std::string& address, std::shared_ptr<asio::ssl::context> tls_)
    : acceptor(io, tcp::endpoint(asio::ip::make_address(address), 0)),
      boundPort(acceptor.local_endpoint().port()),
      tls(std::move(tls_)) {
    do_accept();
    thread = std::thread([this] { io.run(); });
}

EchoServer::~EchoServer() {
    // stop() makes run() return even though an accept is still pending; the join must finish
    // before the members that thread uses are destroyed.
    io.stop();
    thread.join();
}

void EchoServer::setTls(std::shared_ptr<asio::ssl::context> ctx) {
    std::promise<void> set;
    asio::post(io, [&] {
        tls = std::move(ctx);
        set.set_value();
    });
    set.get_future().wait();
}

void EchoServer::do_accept() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket s) {
        if (ec) return;
        ++acceptedCount;
        dial_stream stream(std::move(s));
        if (tls) stream.upgrade(*tls);
        std::make_shared<session>(std::move(stream))->start();
        do_accept();
    });
}
