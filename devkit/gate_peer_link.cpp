/*
 * Carries length-prefixed frames over one accepted socket. Reading is a loop: a header, its body,
 * the owner's onFrame, then the next header. Writing drains writeQueue one string at a time. Both
 * run as asynchronous operations whose handlers hold a shared_ptr to the link, so it must be owned
 * by one before start() is called. Errors on either side lead to close(), after which the
 * remaining handlers return without acting.
 */
#include "gate_peer_link.h"

#include <utility>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace asio = boost::asio;

GatePeerLink::GatePeerLink(asio::ip::tcp::socket socket_, int id, FrameFunc onFrame_,
                           ClosedFunc onClosed_)
    : socket(std::move(socket_)),
      linkId(id),
      onFrame(std::move(onFrame_)),
      onClosed(std::move(onClosed_)),
      closed(false),
      closeWhenFlushed(false),
      header() {}

void GatePeerLink::start() {
    boost::system::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    do_read_header();
}

// Setting closed before anything else makes a second call, even one made from inside onClosed,
// return at once, so the end is reported a single time.
void GatePeerLink::close() {
    if (closed) return;
    closed = true;
    boost::system::error_code ignored;
    socket.close(ignored);
    writeQueue.clear();
    if (onClosed) onClosed(linkId);
}

void GatePeerLink::closeAfterWrites() {
    if (writeQueue.empty()) {
        close();
        return;
    }
    closeWhenFlushed = true;
}

void GatePeerLink::do_read_header() {
    asio::async_read(socket, asio::buffer(headerBytes, MSG_HEADER_LEN),
                     [self = shared_from_this()](const boost::system::error_code& ec,
                                                 std::size_t n) { self->on_read_header(ec, n); });
}

void GatePeerLink::on_read_header(const boost::system::error_code& ec, std::size_t) {
    if (closed) return;
    if (ec) {
        close();
        return;
    }
    header = DecodeWireHeader(headerBytes);
    // The check comes before body is sized, so an announced length at or above the limit allocates
    // nothing.
    if (header.dataLen >= MAX_CLIENT_PACK_LEN) {  // same limit as the client side
        close();
        return;
    }
    body.assign(header.dataLen, '\0');
    // With no body there is nothing to read, so the frame is delivered directly; ec is known to be
    // success here.
    if (header.dataLen == 0) {
        on_read_body(ec, 0);
        return;
    }
    do_read_body();
}

void GatePeerLink::do_read_body() {
    asio::async_read(socket, asio::buffer(&body[0], body.size()),
                     [self = shared_from_this()](const boost::system::error_code& ec,
                                                 std::size_t n) { self->on_read_body(ec, n); });
}

void GatePeerLink::on_read_body(const boost::system::error_code& ec, std::size_t) {
    if (closed) return;
    if (ec) {
        close();
        return;
    }
    GateFrame frame;
    frame.cmd = HeaderCommand(header);
    frame.isResponse = HeaderIsResponse(header);
    frame.seq = header.seqNo;
    frame.result = header.result;
    frame.body = std::move(body);
    frame.link = linkId;
    body.clear();
    if (onFrame) onFrame(frame);
    // The owner may have called close() from inside onFrame, so closed is tested again before the
    // next read.
    if (!closed) do_read_header();
}

void GatePeerLink::send(std::string bytes) {
    if (closed || bytes.empty()) return;
    // Taken before the push: only one write may be in flight, and a non-empty queue means one is.
    // Of two sends in a row, the first starts writing and the second waits for on_write.
    const bool idle = writeQueue.empty();
    writeQueue.push_back(std::move(bytes));
    if (idle) do_write();
}

void GatePeerLink::do_write() {
    asio::async_write(socket, asio::buffer(writeQueue.front()),
                      [self = shared_from_this()](const boost::system::error_code& ec,
                                                  std::size_t n) { self->on_write(ec, n); });
}

void GatePeerLink::on_write(const boost::system::error_code& ec, std::size_t) {
    // close() has emptied the queue, so pop_front() must not be reached after it.
    if (closed) return;
    if (ec) {
        close();
        return;
    }
    writeQueue.pop_front();
    if (!writeQueue.empty()) {
        do_write();
    } else if (closeWhenFlushed) {
        close();
    }
}
