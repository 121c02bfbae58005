#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "gate_frame_link.h"
#include "sync_list.h"

namespace google {
namespace protobuf {
class Message;
}
}  // namespace google

// One frame as the gate side saw it (host order, command id without the response bit).
struct GateFrame {
    uint32_t cmd = 0;
    bool isResponse = false;
    uint32_t seq = 0;
    uint8_t result = 0;
    std::string body;
    int link = 0;  // which accepted link carried it, counted from 1
};

// A scriptable gate server for tests and tools: listens on 127.0.0.1 (ephemeral port
// unless one is given), accepts client links, records every frame it receives,
// answers requests through handlers registered per command id, and sends events,
// responses and raw bytes on the newest link.
//
// Threading: the peer runs its own I/O thread. Public operations may be called from
// any thread; those that touch links post onto the I/O thread, so sends issued from
// one thread go out in the order issued. Request handlers run on the I/O thread.
// `handlerMutex` guards `handlers`; the observation lists guard themselves.
class GatePeer {
public:
    // Runs on the peer's thread for every request under its command id.
    typedef std::function<void(GatePeer&, const GateFrame&)> RequestHandler;

    // With a TLS context every link is TLS (the server side of it).
    explicit GatePeer(unsigned short port = 0,
                      std::shared_ptr<boost::asio::ssl::context> tls = nullptr);
    ~GatePeer();

    GatePeer(const GatePeer&) = delete;
    GatePeer& operator=(const GatePeer&) = delete;

    std::string address() const { return "127.0.0.1"; }
    unsigned short port() const { return listenPort; }

    // ---- scripting ----------------------------------------------------------
    void onRequest(uint32_t cmd, RequestHandler handler);
    // Answers every request under cmd with response (copied now).
    void autoAnswer(uint32_t cmd, const google::protobuf::Message& response);
    // A request frame under cmd with the peer's next sequence number; returns that number.
    uint32_t sendEvent(uint32_t cmd, const google::protobuf::Message& msg);
    // A response frame to seq; msg may be null for a header-only response.
    void sendResponse(uint32_t cmd, uint32_t seq, const google::protobuf::Message* msg,
                      uint8_t result = 0);
    // Any bytes, written as given.
    void sendRaw(std::string bytes);
    // Closes the newest link once the bytes sent before this call are written.
    void dropLink();
    // Stops accepting new links; open links stay.
    void closeListener();

    // The wire bytes of one frame.
    static std::string encodeFrame(uint32_t cmd, bool isResponse, uint32_t seq, uint8_t result,
                                   const std::string& body);
    static std::string encodeFrame(uint32_t cmd, bool isResponse, uint32_t seq, uint8_t result,
                                   const google::protobuf::Message& msg);

    // ---- observation ------------------------------------------------------
    // Every frame received, in arrival order.
    SyncList<GateFrame> frames;
    // Ids of accepted links and of links that ended, in order; why each ended.
    SyncList<int> accepted;
    SyncList<int> closedLinks;
    SyncList<std::string> closeReasons;

    // Waits for a received frame matching pred; copies it to *out when given.
    bool waitForFrame(const std::function<bool(const GateFrame&)>& pred,
                      std::chrono::milliseconds timeout, GateFrame* out = nullptr) const;

private:
    void do_accept();
    void on_accept(const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket);
    void on_frame(const gate_frame_link::Ptr& link, const _MsgHeader& header,
                  const std::string& body);
    void on_link_closed(const gate_frame_link::Ptr& link, const std::string& why);
    void sendOnLink(std::string bytes);

    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    boost::asio::ip::tcp::acceptor acceptor;
    std::shared_ptr<boost::asio::ssl::context> tls;
    unsigned short listenPort;
    int nextLinkId;                         // I/O thread
    gate_frame_link::Ptr newest;            // I/O thread
    std::vector<std::weak_ptr<gate_frame_link>> links;  // I/O thread: every link accepted
    std::atomic<uint32_t> nextSeq;
    std::mutex handlerMutex;
    std::map<uint32_t, RequestHandler> handlers;
    std::thread thread;
};
