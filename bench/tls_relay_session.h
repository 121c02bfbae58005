#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/error_code.hpp>

// One TLS connection to the benchmark relay, from its accept to its end: the relay
// hop of the TLS rows, where TLS ends and the target is reached in plain TCP.
//
//   client ══TLS══> [handshake] ─┬─ handshake mode: read the 78-byte record -> connect
//                                │  the target its flag names -> answer with the record
//                                └─ forward mode: connect the listener's fixed target
//                  then: TLS <── copy both ways ──> plain target
//
// Bytes are copied through one 16 KiB buffer per direction, one read or write in
// flight each (no splice through TLS). The ends are clean both ways: the target's end
// of stream goes on as close_notify (the client then sees a whole answer, never a
// cut), the client's close_notify as a half-close to the target. Sessions are
// resumed as the server context allows (tickets, the session store).
//
// Threading: everything runs on the owning bench_relay's single I/O thread.
class tls_relay_session : public std::enable_shared_from_this<tls_relay_session> {
public:
    static constexpr std::size_t kRecordSize = 78;
    static constexpr std::size_t kBufferSize = 16384;

    // Called once: the data phase started (true), or the session failed (false, why
    // printable); resumed tells whether the TLS handshake resumed a session.
    typedef std::function<void(bool started, bool resumed, const std::string& why)> EndFunc;

    // Forward mode when target is given, handshake mode when it is null.
    tls_relay_session(boost::asio::ip::tcp::socket client, boost::asio::ssl::context& ctx,
                      const boost::asio::ip::tcp::endpoint* target, EndFunc onEnd);

    tls_relay_session(const tls_relay_session&) = delete;
    tls_relay_session& operator=(const tls_relay_session&) = delete;

    void start();

private:
    void on_handshake(const boost::system::error_code& ec);
    void do_read_record();
    void on_read_record(const boost::system::error_code& ec, std::size_t n);
    void do_connect();
    void on_connect(const boost::system::error_code& ec);
    void do_write_answer();
    void on_write_answer(const boost::system::error_code& ec, std::size_t n);

    // The data phase. Direction 0: from the client (TLS) to the target; 1: back.
    void startPump();
    void do_read(int from);
    void on_read(int from, const boost::system::error_code& ec, std::size_t n);
    void do_write(int from);
    void on_write(int from, const boost::system::error_code& ec, std::size_t n);
    void do_tls_close();
    void on_tls_close(const boost::system::error_code& ec);

    void fail(const std::string& why);
    void closeAll();

    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> client;
    boost::asio::ip::tcp::socket server;
    boost::asio::ip::tcp::endpoint target;
    const bool handshake;
    EndFunc onEnd;
    std::array<char, kRecordSize> record;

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
