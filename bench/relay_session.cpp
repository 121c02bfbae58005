#include "relay_session.h"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <utility>

#include "bench_flag.h"
#include "dev_text.h"
#include "net/endpoint_text.h"
#include "splice_pump.h"
#include "tls_pump.h"

namespace asio = boost::asio;
using boost::system::error_code;

template <class Stream>
relay_session<Stream>::relay_session(Stream client_, const asio::ip::tcp::endpoint* target_,
                                     EndFunc onEnd_)
    : client(std::move(client_)),
      server(client.get_executor()),
      handshake(target_ == nullptr),
      onEnd(std::move(onEnd_)),
      record() {
    // Copied, so the session does not depend on the listener's pointer later.
    if (target_ != nullptr) target = *target_;
}

template <class Stream>
void relay_session<Stream>::start() {
    // Has to be a compile-time branch: a plain TCP socket has no async_handshake(), so an ordinary
    // if would not compile for it.
    if constexpr (kTls) {
        client.async_handshake(asio::ssl::stream_base::server,
                               [self = this->shared_from_this()](const error_code& ec) {
                                   self->on_tls_handshake(ec);
                               });
    } else {
        do_record_or_connect();
    }
}

template <class Stream>
void relay_session<Stream>::on_tls_handshake(const error_code& ec) {
    if (ec) {
        fail("TLS handshake: " + ec.message());
        return;
    }
    do_record_or_connect();
}

template <class Stream>
void relay_session<Stream>::do_record_or_connect() {
    if (handshake) {
        do_read_record();
    } else {
        do_connect();
    }
}

template <class Stream>
void relay_session<Stream>::do_read_record() {
    // Exactly the record: bytes behind it stay in the stream for the data phase.
    asio::async_read(client, asio::buffer(record),
                     [self = this->shared_from_this()](const error_code& ec, std::size_t n) {
                         self->on_read_record(ec, n);
                     });
}

template <class Stream>
void relay_session<Stream>::on_read_record(const error_code& ec, std::size_t n) {
    if (ec) {
        fail("record read after " + std::to_string(n) + " bytes: " + ec.message());
        return;
    }
    // The first byte of the record is not part of the flag. The remaining 77 of its 78 bytes are
    // exactly the size decode() insists on.
    if (!bench_flag::decode(std::string(record.data() + 1, kRecordSize - 1), target)) {
        fail("flag names no target: " + dev_text::printable(std::string(record.data(), 16)));
        return;
    }
    do_connect();
}

template <class Stream>
void relay_session<Stream>::do_connect() {
    server.async_connect(
        target, [self = this->shared_from_this()](const error_code& ec) { self->on_connect(ec); });
}

template <class Stream>
void relay_session<Stream>::on_connect(const error_code& ec) {
    if (ec) {
        fail("connect to " + endpoint_text::format(target) + ": " + ec.message());
        return;
    }
    // The client is answered only once the target is connected; if that fails, it sees its
    // connection close instead.
    if (handshake) {
        do_write_answer();
    } else {
        startPump();
    }
}

template <class Stream>
void relay_session<Stream>::do_write_answer() {
    // The answer is the received record, sent back unchanged.
    asio::async_write(client, asio::buffer(record),
                      [self = this->shared_from_this()](const error_code& ec, std::size_t n) {
                          self->on_write_answer(ec, n);
                      });
}

template <class Stream>
void relay_session<Stream>::on_write_answer(const error_code& ec, std::size_t) {
    if (ec) {
        fail("answer write: " + ec.message());
        return;
    }
    startPump();
}

template <class Stream>
void relay_session<Stream>::startPump() {
    bool resumed = false;
    if constexpr (kTls) {
        // Must be read before the stream is moved into the pump.
        resumed = SSL_session_reused(client.native_handle()) == 1;
        std::make_shared<tls_pump>(std::move(client), std::move(server))->start();
    } else {
        std::make_shared<splice_pump>(std::move(client), std::move(server),
                                      [](const std::string&, const splice_pump::totals&) {})
            ->start();
    }
    EndFunc report;
    // Emptied before the call, so a second report is impossible and the session lets go of the
    // callback.
    report.swap(onEnd);
    if (report) report(true, resumed, std::string());
}

template <class Stream>
void relay_session<Stream>::fail(const std::string& why) {
    error_code ignored;
    // Closes the TCP socket beneath any TLS layer directly, without a TLS shutdown exchange.
    // Errors are ignored because the server socket may not have been opened yet.
    client.lowest_layer().close(ignored);
    server.close(ignored);
    EndFunc report;
    report.swap(onEnd);
    if (report) report(false, false, why);
}

// The member definitions live in this source file, so each stream type in use must be instantiated
// here; another type would fail at link time.
template class relay_session<asio::ip::tcp::socket>;
template class relay_session<asio::ssl::stream<asio::ip::tcp::socket>>;
