#pragma once

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

// One connection to the benchmark relay from its accept until its data phase starts.
//
//   handshake:  read the 78-byte record -> connect to the target its flag names
//               -> answer with the 78 bytes read -> splice_pump
//   forward:    connect to the listener's fixed target -> splice_pump
//
// The target is connected before the answer goes out, so the go-ahead means that the
// whole path is there, as with a relay that waits for its far end.
//
// Threading: everything runs on the owning bench_relay's single I/O thread.
class relay_session : public std::enable_shared_from_this<relay_session> {
public:
    static constexpr std::size_t kRecordSize = 78;

    // The data phase started (true), or the session failed (false, why printable).
    typedef std::function<void(bool started, const std::string& why)> EndFunc;

    // Forward mode when target is given, handshake mode when it is null.
    relay_session(boost::asio::ip::tcp::socket client, const boost::asio::ip::tcp::endpoint* target,
                  EndFunc onEnd);

    relay_session(const relay_session&) = delete;
    relay_session& operator=(const relay_session&) = delete;

    void start();

private:
    void do_read_record();
    void on_read_record(const boost::system::error_code& ec, std::size_t n);
    void do_connect();
    void on_connect(const boost::system::error_code& ec);
    void do_write_answer();
    void on_write_answer(const boost::system::error_code& ec, std::size_t n);
    void startPump();
    void fail(const std::string& why);

    boost::asio::ip::tcp::socket client;
    boost::asio::ip::tcp::socket server;
    boost::asio::ip::tcp::endpoint target;
    const bool handshake;
    EndFunc onEnd;
    std::array<char, kRecordSize> record;
};
