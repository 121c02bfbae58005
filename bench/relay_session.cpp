#include "relay_session.h"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <utility>

#include "bench_flag.h"
#include "dev_text.h"
#include "endpoint_text.h"
#include "splice_pump.h"

namespace asio = boost::asio;

relay_session::relay_session(asio::ip::tcp::socket client_, const asio::ip::tcp::endpoint* target_,
                             EndFunc onEnd_)
    : client(std::move(client_)),
      server(client.get_executor()),
      handshake(target_ == nullptr),
      onEnd(std::move(onEnd_)),
      record() {
    if (target_ != nullptr) target = *target_;
}

void relay_session::start() {
    if (handshake) {
        do_read_record();
    } else {
        do_connect();
    }
}

void relay_session::do_read_record() {
    // Exactly the record: bytes behind it stay in the socket for the data phase.
    asio::async_read(client, asio::buffer(record),
                     [self = shared_from_this()](const boost::system::error_code& ec,
                                                 std::size_t n) { self->on_read_record(ec, n); });
}

void relay_session::on_read_record(const boost::system::error_code& ec, std::size_t n) {
    if (ec) {
        fail("record read after " + std::to_string(n) + " bytes: " + ec.message());
        return;
    }
    if (!bench_flag::decode(std::string(record.data() + 1, kRecordSize - 1), target)) {
        fail("flag names no target: " + dev_text::printable(std::string(record.data(), 16)));
        return;
    }
    do_connect();
}

void relay_session::do_connect() {
    server.async_connect(target, [self = shared_from_this()](const boost::system::error_code& ec) {
        self->on_connect(ec);
    });
}

void relay_session::on_connect(const boost::system::error_code& ec) {
    if (ec) {
        fail("connect to " + endpoint_text::format(target) + ": " + ec.message());
        return;
    }
    if (handshake) {
        do_write_answer();
    } else {
        startPump();
    }
}

void relay_session::do_write_answer() {
    asio::async_write(client, asio::buffer(record),
                      [self = shared_from_this()](const boost::system::error_code& ec,
                                                  std::size_t n) { self->on_write_answer(ec, n); });
}

void relay_session::on_write_answer(const boost::system::error_code& ec, std::size_t) {
    if (ec) {
        fail("answer write: " + ec.message());
        return;
    }
    startPump();
}

void relay_session::startPump() {
    auto pump =
        std::make_shared<splice_pump>(std::move(client), std::move(server),
                                      [](const std::string&, const splice_pump::totals&) {});
    pump->start();
    if (onEnd) onEnd(true, std::string());
}

void relay_session::fail(const std::string& why) {
    boost::system::error_code ignored;
    client.close(ignored);
    server.close(ignored);
    if (onEnd) onEnd(false, why);
}
