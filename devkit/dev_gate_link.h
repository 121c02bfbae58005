#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "msg_header.h"

namespace google {
namespace protobuf {
class MessageLite;
}
}  // namespace google

// One client link of the development gate: reads frames (16-byte header, then the
// body), hands each one to the gate, writes frames in the order they are sent, and
// reports its end once. A frame announcing a body of MAX_CLIENT_PACK_LEN or more, and
// a peer that lets more than kMaxQueuedBytes of our frames pile up unread, end the
// link with a reason.
//
// Threading: everything, including the gate's use of user(), runs on the gate's
// single I/O thread.
class dev_gate_link : public std::enable_shared_from_this<dev_gate_link> {
public:
    typedef std::shared_ptr<dev_gate_link> Ptr;
    // One received frame; header in host order.
    typedef std::function<void(const Ptr&, const _MsgHeader&, const std::string& body)> FrameFunc;
    // The link ended; why is printable.
    typedef std::function<void(const Ptr&, const std::string& why)> ClosedFunc;

    static constexpr std::size_t kMaxQueuedBytes = 1 << 20;

    dev_gate_link(boost::asio::ip::tcp::socket socket, int id, FrameFunc onFrame,
                  ClosedFunc onClosed);

    dev_gate_link(const dev_gate_link&) = delete;
    dev_gate_link& operator=(const dev_gate_link&) = delete;

    void start();
    // A request from the gate under the link's next sequence number (from 0 upwards).
    void sendRequest(uint32_t cmd, const google::protobuf::MessageLite& msg);
    // A response to seq; a null msg sends a header-only response carrying result.
    void sendResponse(uint32_t cmd, uint32_t seq, const google::protobuf::MessageLite* msg,
                      uint8_t result);
    // Closes the socket and reports why, once.
    void close(const std::string& why);

    int id() const { return linkId; }
    const std::string& peerIp() const { return remoteIp; }
    const std::string& peer() const { return remoteText; }
    bool isOpen() const { return !closed; }
    // The user this link logged in as; empty before a successful login.
    const std::string& user() const { return loggedInUser; }
    void setUser(const std::string& name) { loggedInUser = name; }

private:
    void do_read_header();
    void on_read_header(const boost::system::error_code& ec, std::size_t n);
    void do_read_body();
    void on_read_body(const boost::system::error_code& ec, std::size_t n);
    void deliver();
    void queueFrame(const _MsgHeader& header, const std::string& body);
    void do_write();
    void on_write(const boost::system::error_code& ec, std::size_t n);
    void fail(const char* what, const boost::system::error_code& ec);

    boost::asio::ip::tcp::socket socket;
    const int linkId;
    FrameFunc onFrame;
    ClosedFunc onClosed;
    bool closed;
    std::string remoteIp;
    std::string remoteText;
    std::string loggedInUser;
    uint32_t nextSeq;
    unsigned char headerBytes[MSG_HEADER_LEN];
    _MsgHeader header;
    std::string body;
    std::deque<std::string> writeQueue;  // front: the frame being written
    std::size_t queuedBytes;
};
