#pragma once

#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "relay/relay_timings.h"

class local_relay_connection;

// The close of a TLS relay connection that ends cleanly in its data phase: it says
// close_notify, so that the relay can tell the end from a cut, and closes once the
// relay answers, or after tls_close in all.
//
// The alert goes out only once no write of the partner's move into the stream is in
// flight: a TLS stream takes one write at a time, and a shutdown queued behind a write
// completes without ever writing its alert. The partner says when its write starts
// and when it is over (writeStarted, writeOver).
//
// Threading: a member of its local_relay_connection, on that connection's thread; its
// handlers hold the connection.
class tls_close {
public:
    typedef boost::asio::ssl::stream<boost::asio::ip::tcp::socket> ssl_socket;

    // The timer is the connection's own (free once the connection has stopped);
    // timings outlives this object.
    tls_close(boost::asio::steady_timer& timer, const relay_timings& timings);

    tls_close(const tls_close&) = delete;
    tls_close& operator=(const tls_close&) = delete;

    // Closes stream (owner's) as above.
    void start(ssl_socket& stream, const std::shared_ptr<local_relay_connection>& owner);
    // A write of the partner's into the stream is in flight from now on / is over.
    void writeStarted() { partnerWriting = true; }
    void writeOver();

private:
    void sendCloseNotify();
    void on_shutdown(const boost::system::error_code& ec);
    void on_timer(const boost::system::error_code& ec);
    void close();

    boost::asio::steady_timer& timer;
    const relay_timings& timings;
    // Once started: the stream, and the connection each handler holds.
    ssl_socket* stream = nullptr;
    std::weak_ptr<local_relay_connection> owner;
    bool partnerWriting = false;
    // Started while a write of the partner's was in flight: the alert waits for it.
    bool closeNotifyDue = false;
};
