#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "byte_pump.h"

// The far end of one tunnel, played by the development gate after it has granted a
// connection flag: connects to the relay, presents the 78-byte record "a" + flag,
// waits for the relay's 78-byte answer (which comes once the client's "b" side has
// arrived), connects to the target and then carries bytes both ways until either end
// closes. Any failure closes both sockets, so a refused target closes the relay side.
// The whole set-up runs under one deadline.
//
// Threading: everything runs on the gate's single I/O thread; stop() must be called
// there too.
class far_end_tunnel : public std::enable_shared_from_this<far_end_tunnel> {
public:
    static constexpr std::size_t kRecordSize = 78;

    // One printable line per event (the flag is never printed).
    typedef std::function<void(const std::string& line)> EventFunc;

    far_end_tunnel(boost::asio::io_context& io, const std::string& transid,
                   const std::string& flag, const boost::asio::ip::tcp::endpoint& relay,
                   const boost::asio::ip::tcp::endpoint& target,
                   std::chrono::milliseconds setupTimeout, EventFunc events);

    far_end_tunnel(const far_end_tunnel&) = delete;
    far_end_tunnel& operator=(const far_end_tunnel&) = delete;

    void start();
    // Ends the tunnel in whatever step it is; reports why once.
    void stop(const std::string& why);

private:
    void do_connect_relay();
    void on_connect_relay(const boost::system::error_code& ec);
    void do_write_record();
    void on_write_record(const boost::system::error_code& ec, std::size_t n);
    void do_read_answer();
    void on_read_answer(const boost::system::error_code& ec, std::size_t n);
    void do_connect_target();
    void on_connect_target(const boost::system::error_code& ec);
    void on_setup_timeout(const boost::system::error_code& ec);
    void on_pump_done(const std::string& why, const byte_pump::totals& bytes);
    // A set-up step failed: report and close both sockets.
    void fail(const std::string& step, const std::string& error);

    const std::string transid;
    const boost::asio::ip::tcp::endpoint relayEndpoint;
    const boost::asio::ip::tcp::endpoint targetEndpoint;
    const std::chrono::milliseconds setupTimeout;
    EventFunc events;
    boost::asio::ip::tcp::socket relay;
    boost::asio::ip::tcp::socket target;
    boost::asio::steady_timer setupTimer;
    std::array<char, kRecordSize> record;  // what we present
    std::array<char, kRecordSize> answer;  // what the relay answers
    std::shared_ptr<byte_pump> pump;       // set once both ends are connected
    bool stopped;
};
