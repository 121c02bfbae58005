#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "rpc/msg_header.h"

namespace google {
namespace protobuf {
class MessageLite;
}
}  // namespace google

// One accepted client link on the gate side, shared by the development gate and the
// scriptable test gate: reads frames (16-byte header, then the body), hands each one
// on, writes frames or raw bytes in the order they are sent, and reports its end
// once. A frame announcing a body of MAX_CLIENT_PACK_LEN or more ends the link; so
// does a peer that lets more than the owner's queue limit of our bytes pile up unread.
// With a TLS context the link is TLS (server side) over the same socket: frames wait
// for the handshake, and a failed handshake ends the link with its reason. A clean end
// (end(), closeAfterWrites, the peer's own end of stream) says close_notify once the
// write in flight is over (a TLS stream takes one write at a time, and a shutdown
// queued behind a write never writes its alert), then closes when answered or after
// kCloseNotifyWait; close() and every error close at once.
//
// Threading: everything, including the owner's use of user(), runs on the owner's
// single I/O thread.
class gate_frame_link : public std::enable_shared_from_this<gate_frame_link> {
public:
    typedef std::shared_ptr<gate_frame_link> Ptr;
    // One received frame; header in host order.
    typedef std::function<void(const Ptr&, const _MsgHeader&, const std::string& body)> FrameFunc;
    // The link ended; why is printable.
    typedef std::function<void(const Ptr&, const std::string& why)> ClosedFunc;

    // No limit on unwritten bytes: for a test gate that must write whatever it is told.
    static constexpr std::size_t kUnlimitedQueue = std::numeric_limits<std::size_t>::max();
    // How long a clean TLS end waits for the answer to its close_notify.
    static constexpr std::chrono::milliseconds kCloseNotifyWait{1000};

    gate_frame_link(boost::asio::ip::tcp::socket socket, int id, FrameFunc onFrame,
                    ClosedFunc onClosed, std::size_t maxQueuedBytes,
                    std::shared_ptr<boost::asio::ssl::context> tlsContext = nullptr);

    gate_frame_link(const gate_frame_link&) = delete;
    gate_frame_link& operator=(const gate_frame_link&) = delete;

    void start();
    // A request under the link's next sequence number (from 0 upwards).
    void sendRequest(uint32_t cmd, const google::protobuf::MessageLite& msg);
    // A response to seq; a null msg sends a header-only response carrying result.
    void sendResponse(uint32_t cmd, uint32_t seq, const google::protobuf::MessageLite* msg,
                      uint8_t result);
    // Any bytes, written as given behind any write in flight; empty ones are ignored.
    void send(std::string bytes);
    // Closes the socket now, dropping unwritten bytes, and reports why, once.
    void close(const std::string& why);
    // Ends the link cleanly, dropping the bytes not yet on their way (under TLS with
    // close_notify, see above), and reports why, once.
    void end(const std::string& why);
    // Closes with why once everything queued so far has been written.
    void closeAfterWrites(const std::string& why);

    int id() const { return linkId; }
    const std::string& peerIp() const { return remoteIp; }
    const std::string& peer() const { return remoteText; }
    bool isOpen() const { return !closed; }
    // The user this link logged in as; empty before a successful login.
    const std::string& user() const { return loggedInUser; }
    void setUser(const std::string& name) { loggedInUser = name; }

private:
    typedef boost::asio::ssl::stream<boost::asio::ip::tcp::socket&> tls_stream;

    void on_handshake(const boost::system::error_code& ec);
    // Handshake done (or none): reading starts and queued bytes go out.
    void on_ready();
    template <class Buffers, class Handler>
    void readExactly(const Buffers& buffers, Handler handler);
    void do_read_header();
    void on_read_header(const boost::system::error_code& ec, std::size_t n);
    void do_read_body();
    void on_read_body(const boost::system::error_code& ec, std::size_t n);
    void deliver();
    void queueFrame(const _MsgHeader& header, const std::string& body);
    void queueBytes(std::string bytes);
    void do_write();
    void on_write(const boost::system::error_code& ec, std::size_t n);
    void fail(const char* what, const boost::system::error_code& ec);
    // Marks the link closed and runs the closed function, once.
    void report(const std::string& why);
    void sendCloseNotify();
    void closeSocket();

    boost::asio::ip::tcp::socket socket;
    std::shared_ptr<boost::asio::ssl::context> tlsContext;
    std::unique_ptr<tls_stream> tls;  // over socket, when TLS
    bool ready;
    const int linkId;
    FrameFunc onFrame;
    ClosedFunc onClosed;
    const std::size_t maxQueuedBytes;
    bool closed;
    bool closeWhenFlushed;
    // A clean end's close_notify waits for the write in flight.
    bool notifyDue = false;
    boost::asio::steady_timer closeTimer;
    std::string flushedWhy;  // the reason given to closeAfterWrites
    std::string remoteIp;
    std::string remoteText;
    std::string loggedInUser;
    uint32_t nextSeq;
    unsigned char headerBytes[MSG_HEADER_LEN];
    _MsgHeader header;
    std::string body;
    std::deque<std::string> writeQueue;  // front: the bytes being written
    std::size_t queuedBytes;
};
