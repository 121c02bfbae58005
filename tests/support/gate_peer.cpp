#include "gate_peer.h"

#include <utility>

#include <boost/asio/post.hpp>
#include <google/protobuf/message.h>

#include "rpc/msg_header.h"

namespace asio = boost::asio;
using asio::ip::tcp;

// The acceptor is already listening before the thread starts, so a client may connect as soon as
// the constructor returns. Port 0 lets the system choose, and listenPort reads the choice back.
GatePeer::GatePeer(unsigned short port_, std::shared_ptr<asio::ssl::context> tls_)
    : work(asio::make_work_guard(io)),
      acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port_)),
      tls(std::move(tls_)),
      listenPort(acceptor.local_endpoint().port()),
      nextLinkId(1),
      nextSeq(0) {
    do_accept();
    thread = std::thread([this] { io.run(); });
}

GatePeer::~GatePeer() {
    // Everything is closed on the I/O thread, which then ends its run loop.
    asio::post(io, [this] {
        boost::system::error_code ignored;
        acceptor.close(ignored);
        // Older links may still be open beside the newest, so each accepted link is tried; those
        // already destroyed no longer lock.
        for (auto& weak : links) {
            if (auto link = weak.lock()) link->close("peer stopping");
        }
        newest.reset();
        io.stop();
    });
    if (thread.joinable()) thread.join();
}

// ---- accepting ----------------------------------------------------------------

void GatePeer::do_accept() {
    acceptor.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
        on_accept(ec, std::move(socket));
    });
}

void GatePeer::on_accept(const boost::system::error_code& ec, tcp::socket socket) {
    if (ec) return;  // listener closed
    const int id = nextLinkId++;
    newest = std::make_shared<gate_frame_link>(
        std::move(socket), id,
        [this](const gate_frame_link::Ptr& l, const _MsgHeader& h, const std::string& body) {
            on_frame(l, h, body);
        },
        [this](const gate_frame_link::Ptr& l, const std::string& why) { on_link_closed(l, why); },
        gate_frame_link::kUnlimitedQueue, tls);
    links.push_back(newest);
    newest->start();
    // Pushed after newest is set, so a test that has waited for this id knows its sends have a
    // link to go to.
    accepted.push(id);
    do_accept();
}

void GatePeer::closeListener() {
    asio::post(io, [this] {
        boost::system::error_code ignored;
        acceptor.close(ignored);
    });
}

void GatePeer::on_link_closed(const gate_frame_link::Ptr& link, const std::string& why) {
    closeReasons.push(why);
    closedLinks.push(link->id());
}

// ---- receiving ----------------------------------------------------------------

void GatePeer::on_frame(const gate_frame_link::Ptr& link, const _MsgHeader& header,
                        const std::string& body) {
    GateFrame frame;
    frame.cmd = HeaderCommand(header);
    frame.isResponse = HeaderIsResponse(header);
    frame.seq = header.seqNo;
    frame.result = header.result;
    frame.body = body;
    frame.link = link->id();
    // Recording comes before the handler runs, so a frame can be seen here before its answer is
    // sent.
    frames.push(frame);
    if (frame.isResponse) return;
    RequestHandler handler;
    {
        std::lock_guard<std::mutex> lock(handlerMutex);
        auto it = handlers.find(frame.cmd);
        if (it == handlers.end()) return;
        // The handler is copied and called with the mutex released, so it can itself call
        // onRequest() or autoAnswer() without deadlock.
        handler = it->second;
    }
    handler(*this, frame);
}

void GatePeer::onRequest(uint32_t cmd, RequestHandler handler) {
    std::lock_guard<std::mutex> lock(handlerMutex);
    handlers[cmd] = std::move(handler);
}

void GatePeer::autoAnswer(uint32_t cmd, const google::protobuf::Message& response) {
    // Serialising here means response need not outlive the call; the partial form also accepts a
    // message with required fields unset.
    const std::string body = response.SerializePartialAsString();
    onRequest(cmd, [body](GatePeer& peer, const GateFrame& f) {
        // The request's own command and sequence number are reused to tie the answer to it. The
        // bytes go out on the newest link, whichever link f came by.
        peer.sendRaw(encodeFrame(f.cmd, true, f.seq, 0, body));
    });
}

// The search covers every frame recorded so far, so one that arrived before the call also matches,
// and the earliest match wins. On a timeout *out is left untouched.
bool GatePeer::waitForFrame(const std::function<bool(const GateFrame&)>& pred,
                            std::chrono::milliseconds timeout, GateFrame* out) const {
    GateFrame found;
    const bool ok = frames.waitUntil(
        [&](const std::vector<GateFrame>& all) {
            for (const GateFrame& f : all) {
                if (pred(f)) {
                    found = f;
                    return true;
                }
            }
            return false;
        },
        timeout);
    if (ok && out) *out = found;
    return ok;
}

// ---- sending ------------------------------------------------------------------

std::string GatePeer::encodeFrame(uint32_t cmd, bool isResponse, uint32_t seq, uint8_t result,
                                  const std::string& body) {
    std::string out(MSG_HEADER_LEN, '\0');
    // The length given to the header is that of the body alone, without the MSG_HEADER_LEN bytes
    // in front.
    EncodeWireHeader(MakeHeader(static_cast<uint32_t>(body.size()), cmd, isResponse, seq, result),
                     reinterpret_cast<unsigned char*>(&out[0]));
    out += body;
    return out;
}

std::string GatePeer::encodeFrame(uint32_t cmd, bool isResponse, uint32_t seq, uint8_t result,
                                  const google::protobuf::Message& msg) {
    return encodeFrame(cmd, isResponse, seq, result, msg.SerializePartialAsString());
}

// Numbers start at 0. Taking one and posting the frame are separate steps, so events from
// different threads may reach the wire out of number order.
uint32_t GatePeer::sendEvent(uint32_t cmd, const google::protobuf::Message& msg) {
    const uint32_t seq = nextSeq.fetch_add(1);
    sendRaw(encodeFrame(cmd, false, seq, 0, msg));
    return seq;
}

void GatePeer::sendResponse(uint32_t cmd, uint32_t seq, const google::protobuf::Message* msg,
                            uint8_t result) {
    sendRaw(msg ? encodeFrame(cmd, true, seq, result, *msg)
                : encodeFrame(cmd, true, seq, result, std::string()));
}

void GatePeer::sendRaw(std::string bytes) {
    asio::post(io, [this, b = std::move(bytes)]() mutable { sendOnLink(std::move(b)); });
}

void GatePeer::sendOnLink(std::string bytes) {
    // Bytes sent before the first link is accepted are dropped without an error.
    if (newest) newest->send(std::move(bytes));
}

void GatePeer::dropLink() {
    asio::post(io, [this] {
        if (newest) newest->closeAfterWrites("dropped");
    });
}
