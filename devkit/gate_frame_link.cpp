#include "gate_frame_link.h"

#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <google/protobuf/message_lite.h>

#include "net/endpoint_text.h"
#include "tls/tls_client_context.h"

namespace asio = boost::asio;

gate_frame_link::gate_frame_link(asio::ip::tcp::socket socket_, int id, FrameFunc onFrame_,
                                 ClosedFunc onClosed_, std::size_t maxQueuedBytes_,
                                 std::shared_ptr<asio::ssl::context> tlsContext_)
    : socket(std::move(socket_)),
      tlsContext(std::move(tlsContext_)),
      ready(false),
      linkId(id),
      onFrame(std::move(onFrame_)),
      onClosed(std::move(onClosed_)),
      maxQueuedBytes(maxQueuedBytes_),
      closed(false),
      closeWhenFlushed(false),
      closeTimer(socket.get_executor()),
      nextSeq(0),
      headerBytes(),
      header(),
      queuedBytes(0) {
    boost::system::error_code ec;
    const asio::ip::tcp::endpoint remote = socket.remote_endpoint(ec);
    remoteIp = ec ? std::string() : remote.address().to_string();
    remoteText = ec ? std::string("?") : endpoint_text::format(remote);
}

// Separate from the constructor because shared_from_this() needs a shared pointer that already
// owns the link.
void gate_frame_link::start() {
    boost::system::error_code ignored;
    // Small frames go out at once instead of waiting for earlier data to be acknowledged.
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    if (!tlsContext) {
        on_ready();
        return;
    }
    // The stream runs over the same socket, so close() need only close that one in either mode.
    tls.reset(new tls_stream(socket, *tlsContext));
    tls->async_handshake(asio::ssl::stream_base::server,
                         [self = shared_from_this()](const boost::system::error_code& ec) {
                             self->on_handshake(ec);
                         });
}

void gate_frame_link::on_handshake(const boost::system::error_code& ec) {
    // A handler that was already queued can still run after close(), hence this test in each of
    // them.
    if (closed) return;
    if (ec) {
        close("hand shake failed: " + tls_client_context::failureReason(*tls, ec));
        return;
    }
    on_ready();
}

void gate_frame_link::on_ready() {
    ready = true;
    do_read_header();
    if (!writeQueue.empty()) do_write();  // sent before the link was ready
}

// async_read completes only when the buffer is full or on an error, so the handlers can ignore the
// byte count.
template <class Buffers, class Handler>
void gate_frame_link::readExactly(const Buffers& buffers, Handler handler) {
    if (tls) {
        asio::async_read(*tls, buffers, std::move(handler));
    } else {
        asio::async_read(socket, buffers, std::move(handler));
    }
}

void gate_frame_link::close(const std::string& why) {
    if (closed) return;
    closeSocket();
    writeQueue.clear();
    queuedBytes = 0;
    report(why);
}

void gate_frame_link::report(const std::string& why) {
    closed = true;
    ClosedFunc fn;
    fn.swap(onClosed);  // the callback holds the owner's state: release it now
    onFrame = nullptr;
    if (fn) fn(shared_from_this(), why);
}

void gate_frame_link::end(const std::string& why) {
    if (closed) return;
    if (!tls || !ready) {
        close(why);
        return;
    }
    // Only the write in flight (the queue's front, while the link is ready) goes on:
    // its buffer is in use.
    const bool writing = !writeQueue.empty();
    while (writeQueue.size() > 1) writeQueue.pop_back();
    queuedBytes = 0;
    closeTimer.expires_after(kCloseNotifyWait);
    closeTimer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (!ec) self->closeSocket();
    });
    if (writing) {
        notifyDue = true;
    } else {
        sendCloseNotify();
    }
    report(why);
}

void gate_frame_link::sendCloseNotify() {
    notifyDue = false;
    // The read in flight ends here (no write is): the shutdown reads the answer itself.
    // Behind a read that has met the end of stream, its own read would wait for a
    // readiness that never comes again.
    boost::system::error_code ignored;
    socket.cancel(ignored);
    tls->async_shutdown([self = shared_from_this()](const boost::system::error_code&) {
        // Answered, refused or cut short: the link is done either way.
        self->closeSocket();
        self->closeTimer.cancel();
    });
}

void gate_frame_link::closeSocket() {
    boost::system::error_code ignored;
    socket.close(ignored);
}

void gate_frame_link::closeAfterWrites(const std::string& why) {
    if (writeQueue.empty()) {
        end(why);
        return;
    }
    closeWhenFlushed = true;
    flushedWhy = why;
}

void gate_frame_link::fail(const char* what, const boost::system::error_code& ec) {
    if (ec == asio::error::eof) {
        // Under TLS the peer's close_notify, answered with ours.
        end("peer closed");
    } else {
        close(std::string(what) + " failed: " + ec.message());
    }
}

void gate_frame_link::do_read_header() {
    readExactly(asio::buffer(headerBytes, MSG_HEADER_LEN),
                     [self = shared_from_this()](const boost::system::error_code& ec,
                                                 std::size_t n) { self->on_read_header(ec, n); });
}

void gate_frame_link::on_read_header(const boost::system::error_code& ec, std::size_t) {
    if (closed) return;
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
        fail("read", ec);
        return;
    }
    header = DecodeWireHeader(headerBytes);
    // The same limit as the client side.
    if (header.dataLen >= MAX_CLIENT_PACK_LEN) {
        close("frame too long len=" + std::to_string(header.dataLen));
        return;
    }
    if (header.dataLen == 0) {
        // body still holds the previous frame and must not be delivered with this one.
        body.clear();
        deliver();
        return;
    }
    body.assign(header.dataLen, '\0');
    do_read_body();
}

void gate_frame_link::do_read_body() {
    readExactly(asio::buffer(&body[0], body.size()),
                     [self = shared_from_this()](const boost::system::error_code& ec,
                                                 std::size_t n) { self->on_read_body(ec, n); });
}

void gate_frame_link::on_read_body(const boost::system::error_code& ec, std::size_t) {
    if (closed) return;
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
        fail("read", ec);
        return;
    }
    deliver();
}

// The next read starts only after onFrame returns, because header and body are reused; the owner
// must copy what it keeps. The callback may have closed the link, in which case reading ends.
void gate_frame_link::deliver() {
    if (onFrame) onFrame(shared_from_this(), header, body);
    if (!closed) do_read_header();
}

void gate_frame_link::sendRequest(uint32_t cmd, const google::protobuf::MessageLite& msg) {
    std::string bytes;
    // The partial form does not insist on required fields, so an incomplete message is still sent.
    msg.SerializePartialToString(&bytes);
    queueFrame(MakeHeader(static_cast<uint32_t>(bytes.size()), cmd, false, nextSeq++, 0), bytes);
}

void gate_frame_link::sendResponse(uint32_t cmd, uint32_t seq,
                                   const google::protobuf::MessageLite* msg, uint8_t result) {
    std::string bytes;
    // Without a message the response is a bare header with length 0. seq is the caller's, so the
    // peer can match it to its request.
    if (msg) msg->SerializePartialToString(&bytes);
    queueFrame(MakeHeader(static_cast<uint32_t>(bytes.size()), cmd, true, seq, result), bytes);
}

void gate_frame_link::send(std::string bytes) {
    if (bytes.empty()) return;
    queueBytes(std::move(bytes));
}

void gate_frame_link::queueFrame(const _MsgHeader& h, const std::string& frameBody) {
    // Header and body share one string and thus one queue entry, so no other frame can come
    // between them.
    std::string frame(MSG_HEADER_LEN, '\0');
    EncodeWireHeader(h, reinterpret_cast<unsigned char*>(&frame[0]));
    frame += frameBody;
    queueBytes(std::move(frame));
}

void gate_frame_link::queueBytes(std::string bytes) {
    if (closed) return;
    queuedBytes += bytes.size();
    // Bytes being written count as well. With a limit of 1000 and 900 queued, 100 more are
    // accepted, while 200 more make 1100 and close the link.
    if (queuedBytes > maxQueuedBytes) {
        // Every request gets a response: a peer that sends but never reads would
        // otherwise grow this queue without end.
        close("peer not reading queued=" + std::to_string(queuedBytes));
        return;
    }
    // Taken before the push: a non-empty queue has a write in flight, or waits for on_ready(), and
    // a second write at the same time could mix the bytes of two frames.
    const bool idle = writeQueue.empty();
    writeQueue.push_back(std::move(bytes));
    if (idle && ready) do_write();
}

void gate_frame_link::do_write() {
    auto handler = [self = shared_from_this()](const boost::system::error_code& ec,
                                               std::size_t n) { self->on_write(ec, n); };
    if (tls) {
        asio::async_write(*tls, asio::buffer(writeQueue.front()), std::move(handler));
    } else {
        asio::async_write(socket, asio::buffer(writeQueue.front()), std::move(handler));
    }
}

void gate_frame_link::on_write(const boost::system::error_code& ec, std::size_t) {
    if (closed) {
        if (notifyDue) {
            writeQueue.clear();
            sendCloseNotify();
        }
        return;
    }
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
        fail("write", ec);
        return;
    }
    queuedBytes -= writeQueue.front().size();
    writeQueue.pop_front();
    if (!writeQueue.empty()) {
        do_write();
    } else if (closeWhenFlushed) {
        end(flushedWhy);
    }
}
