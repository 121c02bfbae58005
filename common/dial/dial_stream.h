#pragma once

#include <memory>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

// An outgoing connection as the dialer hands it over (and a connection of the
// development peers): plain TCP, or TLS over TCP, with one read and one write for
// both, so that callers move bytes without branching on TLS. Callers that treat the plain case specially (the relay's splice path) take
// the socket itself with releasePlain().
//
// Threading: an Asio stream: used on one thread at a time.
class dial_stream {
public:
    typedef boost::asio::ip::tcp::socket tcp_socket;
    typedef boost::asio::ssl::stream<tcp_socket> tls_stream;
    typedef tcp_socket::executor_type executor_type;

    // Plain: the socket itself (implicit, so a socket is a stream wherever one is asked).
    dial_stream(tcp_socket socket) : plain(std::move(socket)) {}
    // TLS on the socket with ctx, for a handshake still to come.
    dial_stream(tcp_socket socket, boost::asio::ssl::context& ctx)
        : plain(socket.get_executor()), tls(new tls_stream(std::move(socket), ctx)) {}
    dial_stream(dial_stream&&) = default;
    dial_stream& operator=(dial_stream&&) = default;

    // From here on the connection is TLS with ctx (before its handshake).
    void upgrade(boost::asio::ssl::context& ctx) {
        tls.reset(new tls_stream(std::move(plain), ctx));
    }

    bool isTls() const { return tls != nullptr; }
    tls_stream& tlsStream() { return *tls; }
    tcp_socket& lowest_layer() { return tls ? tls->next_layer() : plain; }
    executor_type get_executor() { return lowest_layer().get_executor(); }

    // The plain socket, or the TLS stream, taken out of this object.
    tcp_socket releasePlain() { return std::move(plain); }
    std::unique_ptr<tls_stream> releaseTls() { return std::move(tls); }

    template <class Buffers, class Handler>
    void async_read_some(const Buffers& buffers, Handler&& handler) {
        if (tls) {
            tls->async_read_some(buffers, std::forward<Handler>(handler));
        } else {
            plain.async_read_some(buffers, std::forward<Handler>(handler));
        }
    }
    template <class Buffers, class Handler>
    void async_write_some(const Buffers& buffers, Handler&& handler) {
        if (tls) {
            tls->async_write_some(buffers, std::forward<Handler>(handler));
        } else {
            plain.async_write_some(buffers, std::forward<Handler>(handler));
        }
    }

private:
    tcp_socket plain;  // the connection when plain; a closed socket under TLS
    std::unique_ptr<tls_stream> tls;
};
