#pragma once

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>

// The benchmark relay's data phase over TLS: carries bytes both ways between a TLS
// client and a plain target, once the session (relay_session) has set both up.
//
//   client ══TLS══> tls_pump ──plain──> target
//          <══════           <──────
//
// Bytes are copied through one 16 KiB buffer per direction, one read or write in
// flight each (no splice through TLS). The ends are clean both ways: the target's end
// of stream goes on as close_notify (the client then sees a whole answer, never a
// cut), the client's close_notify as a half-close to the target. The pump ends, and
// closes both, after its close_notify exchange or at once on an error.
//
// Threading: both belong to one I/O context run by one thread; every member runs on it.
class tls_pump : public std::enable_shared_from_this<tls_pump> {
public:
    static constexpr std::size_t kBufferSize = 16384;

    // The client's TLS handshake is done.
    tls_pump(boost::asio::ssl::stream<boost::asio::ip::tcp::socket> client,
             boost::asio::ip::tcp::socket target);

    tls_pump(const tls_pump&) = delete;
    tls_pump& operator=(const tls_pump&) = delete;

    // Starts both directions.
    void start();

private:
    // Direction 0: from the client (TLS) to the target; 1: back.
    void do_read(int from);
    void on_read(int from, const boost::system::error_code& ec, std::size_t n);
    void do_write(int from);
    void on_write(int from, const boost::system::error_code& ec, std::size_t n);
    void do_tls_close();
    void on_tls_close(const boost::system::error_code& ec);
    void closeAll();

    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> client;
    boost::asio::ip::tcp::socket server;

    struct direction {
        std::array<char, kBufferSize> buf;
        std::size_t held = 0;
        bool reading = false;
        bool ended = false;
    };
    direction dirs[2];
    // The target has ended: close_notify goes out once no TLS read is in flight.
    bool closing;
    bool shutdownStarted;
    bool closed;
};
