#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include "relay/relay_record.h"

// The relay handshake on a stream that is already connected (a TCP socket, a TLS
// stream, or a test's in-memory stream): write the 78-byte record, then read the
// relay's 78-byte answer to its end and never past it, since the bytes behind it
// belong to the tunnel and stay in the stream for the pump.
//
//   async_write(record) --> async_read_some(answer.missing()) --> ... --> go ahead
//         |                          |
//     progress()                 progress()     (after each step that completed)
//
// The exchange completes once, with (error, step): no error once the whole answer
// is in, else the error of the step that failed. progress() runs after every step
// that completed and tells whether to go on; false ends the exchange with
// operation_aborted before anything more is written or read (its owner has stopped).
// The handler is bound once: each step costs what its async_write or
// async_read_some costs, nothing more.
enum class relay_exchange_step { write, read };

namespace relay_exchange_detail {

// The handler of each step, carrying the caller's handler. Like a plain bound
// handler it has no executor or allocator of its own: it runs on the stream's
// executor and takes the stream's recycled handler memory, so a step costs what
// the same step with the caller's handler costs. (Forwarding a handler's own
// executor would send every completion through a type-erased dispatch, one
// allocation per step.)
template <class Stream, class Progress, class Handler>
class op {
public:
    op(Stream& stream, const unsigned char* record, relay_record& answer, Progress progress,
       Handler handler)
        : stream_(stream), record_(record), answer_(answer), progress_(std::move(progress)),
          handler_(std::move(handler)), writing_(true) {}

    // Starts the exchange.
    void start() {
        boost::asio::async_write(stream_, boost::asio::buffer(record_, RELAY_RECORD_LEN),
                                 std::move(*this));
    }

    // A step completed: the record written, or a part of the answer read.
    void operator()(const boost::system::error_code& ec, std::size_t n) {
        const relay_exchange_step step =
            writing_ ? relay_exchange_step::write : relay_exchange_step::read;
        if (ec) return handler_(ec, step);
        if (!writing_) answer_.commit(n);
        writing_ = false;
        if (!progress_()) return handler_(boost::asio::error::operation_aborted, step);
        if (answer_.judge() == relay_record::go_ahead) {
            return handler_(boost::system::error_code(), step);
        }
        // Never more than the rest of the answer.
        stream_.async_read_some(boost::asio::buffer(answer_.space(), answer_.missing()),
                                std::move(*this));
    }

private:
    Stream& stream_;
    const unsigned char* record_;
    relay_record& answer_;
    Progress progress_;
    Handler handler_;
    bool writing_;
};

}  // namespace relay_exchange_detail

// Writes the 78 bytes at record to stream and reads the answer into answer (which
// may already hold a part of it); handler(error_code, relay_exchange_step) runs
// once, on the stream's executor. record, answer and stream must outlive the
// exchange.
template <class Stream, class Progress, class Handler>
void async_relay_exchange(Stream& stream, const unsigned char* record, relay_record& answer,
                          Progress progress, Handler&& handler) {
    relay_exchange_detail::op<Stream, Progress, typename std::decay<Handler>::type>(
        stream, record, answer, std::move(progress), std::forward<Handler>(handler))
        .start();
}
