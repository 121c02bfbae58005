#pragma once

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

// One connection to the benchmark relay from its accept until its data phase starts,
// over a plain socket or over TLS (the stream type):
//
//   client ──[TLS handshake]──┬─ handshake mode: read the 78-byte record -> connect the
//                             │  target its flag names -> answer with the 78 bytes read
//                             └─ forward mode: connect the listener's fixed target
//          then the data phase: splice_pump (plain), tls_pump (TLS)
//
// The target is connected before the answer goes out, so the go-ahead means that the
// whole path is there, as with a relay that waits for its far end. The target side is
// always plain TCP.
//
// Threading: everything runs on the owning bench_relay's single I/O thread.
template <class Stream>
class relay_session : public std::enable_shared_from_this<relay_session<Stream>> {
public:
    static constexpr std::size_t kRecordSize = 78;
    static constexpr bool kTls = !std::is_same<Stream, boost::asio::ip::tcp::socket>::value;

    // Called once: the data phase started (true), or the session failed (false, why
    // printable); resumed tells whether a TLS handshake resumed a session.
    typedef std::function<void(bool started, bool resumed, const std::string& why)> EndFunc;

    // Forward mode when target is given, handshake mode when it is null.
    relay_session(Stream client, const boost::asio::ip::tcp::endpoint* target, EndFunc onEnd);

    relay_session(const relay_session&) = delete;
    relay_session& operator=(const relay_session&) = delete;

    void start();

private:
    void on_tls_handshake(const boost::system::error_code& ec);
    void do_record_or_connect();
    void do_read_record();
    void on_read_record(const boost::system::error_code& ec, std::size_t n);
    void do_connect();
    void on_connect(const boost::system::error_code& ec);
    void do_write_answer();
    void on_write_answer(const boost::system::error_code& ec, std::size_t n);
    void startPump();
    void fail(const std::string& why);

    Stream client;
    boost::asio::ip::tcp::socket server;
    boost::asio::ip::tcp::endpoint target;
    const bool handshake;
    EndFunc onEnd;
    std::array<char, kRecordSize> record;
};

typedef relay_session<boost::asio::ip::tcp::socket> plain_relay_session;
typedef relay_session<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> tls_relay_session;
