#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/io_service_pool.h"

// The socket, link timer and link state shared by outgoing connections. Everything
// but `connstate` belongs to the connection's I/O thread.
class base_connection {
public:
    // Values of connstate.
    enum { CONN_INITIAL = 1, CONN_CONNECTED = 2, CONN_CONNECTING = 3, CONN_STOPPED = 4 };

    explicit base_connection(IOService& io);
    virtual ~base_connection();

    base_connection(const base_connection&) = delete;
    base_connection& operator=(const base_connection&) = delete;

    // Peer given to the last connect attempt.
    const std::string& peerAddress() const { return peerIp; }
    int peerPortNumber() const { return peerPort; }

protected:
    boost::asio::ip::tcp::socket socket;
    boost::asio::steady_timer timer;
    bool stopped;
    std::string peerIp;
    int peerPort;
    // Whole seconds of a monotonic clock at the last completed read or write.
    int64_t lastActive;

public:
    // 1 initial, 3 connecting, 2 connected, 4 stopped; read by other threads before calls.
    std::atomic<int> connstate;
};
