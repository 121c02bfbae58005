#include "far_end_tunnel.h"

#include <algorithm>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "net/endpoint_text.h"

namespace asio = boost::asio;

far_end_tunnel::far_end_tunnel(asio::io_context& io, const std::string& transid_,
                               const std::string& flag, const asio::ip::tcp::endpoint& relay_,
                               const asio::ip::tcp::endpoint& target_,
                               std::chrono::milliseconds setupTimeout_, EventFunc events_)
    : transid(transid_),
      relayEndpoint(relay_),
      targetEndpoint(target_),
      setupTimeout(setupTimeout_),
      events(std::move(events_)),
      relay(io),
      target(io),
      setupTimer(io),
      record(),
      answer(),
      stopped(false) {
    // Role letter, then the flag cut or zero-padded to 77 bytes.
    record[0] = 'a';
    // record was value-initialised to zeros above, so a 10-byte flag leaves the last 67 bytes
    // zero.
    std::copy_n(flag.data(), std::min(flag.size(), kRecordSize - 1), record.data() + 1);
}

void far_end_tunnel::start() {
    setupTimer.expires_after(setupTimeout);
    // shared_from_this() needs a tunnel already owned by a shared_ptr, so start() cannot be called
    // from the constructor.
    setupTimer.async_wait(
        [self = shared_from_this()](const boost::system::error_code& ec) { self->on_setup_timeout(ec); });
    do_connect_relay();
}

void far_end_tunnel::stop(const std::string& why) {
    if (stopped) return;
    // Set before the closes, so that the handlers they abort find it and return.
    stopped = true;
    setupTimer.cancel();
    boost::system::error_code ignored;
    relay.close(ignored);
    target.close(ignored);
    if (pump) {
        // Held in a local so that the pump outlives its own stop() whatever on_pump_done does to
        // the member.
        const std::shared_ptr<byte_pump> running = std::move(pump);
        running->stop(why);  // reports through on_pump_done
    } else if (events) {
        events("tunnel closed transid=" + transid + " why=" + why);
    }
    events = nullptr;
}

void far_end_tunnel::fail(const std::string& step, const std::string& error) {
    if (events) events("tunnel failed transid=" + transid + " step=" + step + " error=" + error);
    // Cleared before stop(), which would otherwise add a "tunnel closed" line after the "tunnel
    // failed" one.
    events = nullptr;
    stop(step + " failed");
}

void far_end_tunnel::do_connect_relay() {
    relay.async_connect(relayEndpoint, [self = shared_from_this()](const boost::system::error_code& ec) {
        self->on_connect_relay(ec);
    });
}

void far_end_tunnel::on_connect_relay(const boost::system::error_code& ec) {
    // Testing for an aborted operation is not enough: a connect that completed just before stop()
    // has its handler queued with success, and without this test it would go on with a closed
    // socket. The other handlers test stopped for the same reason.
    if (stopped) return;
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
        fail("relay connect", ec.message());
        return;
    }
    do_write_record();
}

void far_end_tunnel::do_write_record() {
    asio::async_write(relay, asio::buffer(record),
                      [self = shared_from_this()](const boost::system::error_code& ec,
                                                  std::size_t n) { self->on_write_record(ec, n); });
}

void far_end_tunnel::on_write_record(const boost::system::error_code& ec, std::size_t) {
    if (stopped) return;
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
        fail("relay record", ec.message());
        return;
    }
    do_read_answer();
}

void far_end_tunnel::do_read_answer() {
    // Exactly 78 bytes: whatever follows is tunnel data and stays in the socket.
    asio::async_read(relay, asio::buffer(answer),
                     [self = shared_from_this()](const boost::system::error_code& ec,
                                                 std::size_t n) { self->on_read_answer(ec, n); });
}

void far_end_tunnel::on_read_answer(const boost::system::error_code& ec, std::size_t n) {
    if (stopped) return;
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
        // n counts the part that did arrive, so a relay that hangs up early gives, for instance,
        // "relay closed after 40 bytes".
        fail("relay answer", (ec == asio::error::eof ? std::string("relay closed") : ec.message()) +
                                 " after " + std::to_string(n) + " bytes");
        return;
    }
    // Our own relay answers with our role letter and our flag; anything else means
    // we were paired with the wrong tunnel.
    if (answer != record) {
        fail("relay answer", "answer does not match the record");
        return;
    }
    do_connect_target();
}

void far_end_tunnel::do_connect_target() {
    target.async_connect(targetEndpoint, [self = shared_from_this()](const boost::system::error_code& ec) {
        self->on_connect_target(ec);
    });
}

void far_end_tunnel::on_connect_target(const boost::system::error_code& ec) {
    if (stopped) return;
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
        fail("target connect", ec.message());
        return;
    }
    // The deadline ends with the set-up and does not limit the open tunnel.
    setupTimer.cancel();
    if (events) {
        events("tunnel open transid=" + transid + " relay=" + endpoint_text::format(relayEndpoint) +
               " target=" + endpoint_text::format(targetEndpoint));
    }
    // Both sockets move into the pump, so closing relay and target in stop() no longer reaches the
    // connections, and the tunnel has to be ended through the pump. The callback keeps the tunnel
    // alive while the tunnel holds the pump; on_pump_done breaks that circle by resetting the
    // member.
    pump = std::make_shared<byte_pump>(
        byte_pump::side{std::move(relay), "relay", std::string()},
        byte_pump::side{std::move(target), "target", std::string()},
        [self = shared_from_this()](const std::string& why, const byte_pump::totals& bytes) {
            self->on_pump_done(why, bytes);
        });
    pump->start();
}

// Runs when the pump ends by itself and also when stop() ends it. The relay was given as the first
// side, so from0to1 counts the bytes towards the target.
void far_end_tunnel::on_pump_done(const std::string& why, const byte_pump::totals& bytes) {
    if (events) {
        events("tunnel closed transid=" + transid + " why=" + why +
               " to_target=" + std::to_string(bytes.from0to1) +
               " from_target=" + std::to_string(bytes.from1to0));
    }
    events = nullptr;
    stopped = true;
    setupTimer.cancel();
    pump.reset();
}

// It need not know which step is pending: fail closes both sockets, and that aborts whichever
// operation is waiting.
void far_end_tunnel::on_setup_timeout(const boost::system::error_code& ec) {
    if (stopped) return;
    if (ec == asio::error::operation_aborted) return;
    if (pump) return;  // expired just as the set-up completed
    fail("setup", "no tunnel within " + std::to_string(setupTimeout.count()) + " ms");
}
