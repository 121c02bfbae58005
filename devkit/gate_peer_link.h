#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "msg_header.h"

// One frame as the gate side saw it (host order, command id without the response bit).
struct GateFrame {
    uint32_t cmd = 0;
    bool isResponse = false;
    uint32_t seq = 0;
    uint8_t result = 0;
    std::string body;
    int link = 0;  // which accepted link carried it, counted from 1
};

// One accepted client link on the gate side: reads frames and reports each one,
// writes queued byte strings in order, and reports its end once.
//
// Threading: everything runs on the owning GatePeer's I/O thread.
class GatePeerLink : public std::enable_shared_from_this<GatePeerLink> {
public:
    typedef std::function<void(const GateFrame&)> FrameFunc;
    typedef std::function<void(int link)> ClosedFunc;

    GatePeerLink(boost::asio::ip::tcp::socket socket, int id, FrameFunc onFrame,
                 ClosedFunc onClosed);

    void start();
    // Queues bytes behind any write in flight.
    void send(std::string bytes);
    // Closes the socket now, dropping unwritten bytes; the end is reported once.
    void close();
    // Closes once everything queued so far has been written.
    void closeAfterWrites();

    int id() const { return linkId; }
    bool isOpen() const { return !closed; }

private:
    void do_read_header();
    void on_read_header(const boost::system::error_code& ec, std::size_t n);
    void do_read_body();
    void on_read_body(const boost::system::error_code& ec, std::size_t n);
    void do_write();
    void on_write(const boost::system::error_code& ec, std::size_t n);

    boost::asio::ip::tcp::socket socket;
    const int linkId;
    FrameFunc onFrame;
    ClosedFunc onClosed;
    bool closed;
    bool closeWhenFlushed;
    unsigned char headerBytes[MSG_HEADER_LEN];
    _MsgHeader header;
    std::string body;
    std::deque<std::string> writeQueue;
};
