#include "control_session.h"

#include <boost/asio/write.hpp>

#include "control_frame.h"
#include "control_server.h"

using boost::system::error_code;
namespace asio = boost::asio;

control_session::control_session(asio::local::stream_protocol::socket socket_,
                                 std::shared_ptr<control_server> server_)
    : server(std::move(server_)), socket(std::move(socket_)), deadline(server->io) {}

void control_session::start() {
    // One deadline for the whole request, not per read: a peer that trickles a byte
    // a second is as silent as one that sends nothing.
    deadline.expires_after(server->lim.request_timeout);
    deadline.async_wait(std::bind(&control_session::on_deadline, shared_from_this(),
                                  std::placeholders::_1));
    do_read();
}

void control_session::close() {
    if (isClosed) return;
    isClosed = true;
    error_code ignored;
    socket.close(ignored);
    deadline.cancel();
}

void control_session::on_deadline(const error_code& ec) {
    if (ec == asio::error::operation_aborted || isClosed) return;
    close();
}

void control_session::do_read() {
    socket.async_read_some(asio::buffer(chunk),
                           std::bind(&control_session::on_read, shared_from_this(),
                                     std::placeholders::_1, std::placeholders::_2));
}

void control_session::on_read(const error_code& ec, std::size_t n) {
    if (isClosed) return;
    // Gone before its request was whole, or aborted by our own close.
    if (ec) {
        close();
        return;
    }
    received.append(chunk, n);
    std::string request;
    std::size_t consumed = 0;
    switch (control_frame::decode(received.data(), received.size(), server->lim.max_request,
                                  request, consumed)) {
        case control_frame::result::incomplete:
            do_read();
            return;
        case control_frame::result::complete:
            break;
        case control_frame::result::too_long:
        case control_frame::result::empty:
            close();
            return;
    }
    // One request per connection: whatever follows it is not read.
    answer = control_frame::encode(server->answer(request));
    deadline.cancel();
    deadline.expires_after(server->lim.write_timeout);
    deadline.async_wait(std::bind(&control_session::on_deadline, shared_from_this(),
                                  std::placeholders::_1));
    do_write();
}

void control_session::do_write() {
    asio::async_write(socket, asio::buffer(answer),
                      std::bind(&control_session::on_write, shared_from_this(),
                                std::placeholders::_1, std::placeholders::_2));
}

void control_session::on_write(const error_code&, std::size_t) {
    close();
}
