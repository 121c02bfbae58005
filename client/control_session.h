#pragma once

#include <memory>
#include <string>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

class control_server;

// One exchange on the control socket: reads one request frame (control_frame),
// writes its answer and closes. A peer that is silent, slow, or sends what cannot be
// a request frame is closed without an answer when its deadline passes or at once.
//
// Threading: every handler runs on the server's thread; close() is called there too.
class control_session : public std::enable_shared_from_this<control_session> {
public:
    control_session(boost::asio::local::stream_protocol::socket socket,
                    std::shared_ptr<control_server> server);

    control_session(const control_session&) = delete;
    control_session& operator=(const control_session&) = delete;

    void start();
    // Ends the exchange now.
    void close();
    bool closed() const { return isClosed; }

private:
    void do_read();
    void on_read(const boost::system::error_code& ec, std::size_t n);
    void do_write();
    void on_write(const boost::system::error_code& ec, std::size_t n);
    void on_deadline(const boost::system::error_code& ec);

    const std::shared_ptr<control_server> server;
    boost::asio::local::stream_protocol::socket socket;
    boost::asio::steady_timer deadline;
    // What has arrived of the request; bounded by the request limit plus a header.
    std::string received;
    char chunk[512];
    std::string answer;
    bool isClosed = false;
};
