#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include "base/io_buffer.h"

// One move of the copying path: up to a buffer's worth of tunnel bytes, read from
// one stream and written, all of them, to another. The splice path moves bytes
// between descriptors and does not come here.
//
//   from --async_read_some--> buf --write--> to       (an empty buf is read first;
//          moved(read, n)           moved(write, n)     a buf that holds bytes, which
//                                   after each write    the owner read itself, is
//                                                       only written)
//
// A stream that must be read through (TLS) is read here, into a buffer held while
// waiting; a plain socket is waited on by the owner, who takes a buffer only once
// it is readable and reads without blocking. Writes go with async_write, except to
// a plain socket: that one is written without blocking for as long as it has room,
// and a full socket ends the move with would_block at the write step (the owner
// waits for room, without a pending write, and starts a move for the rest).
//
// The owner's observer is asked at each turn:
//   bool moved(relay_move_step, std::size_t n)  n bytes were read or written; false
//                                               ends the move (the owner stopped)
//   WriteStream* target()                       before each write: where to, or null
//                                               to end the move (nowhere to write)
// A move ended by either completes with operation_aborted. Otherwise the move
// completes once, with (error, step): no error once buf is written out, else the
// error of the step that failed, after which nothing more is read or written. buf
// is touched only by this move's steps until the move completes. The handler is
// bound once: each step costs what its async_read_some or async_write costs.
enum class relay_move_step { read, write };

// Whether a stream is written to without blocking and waited on for room (a plain
// socket, switched to non-blocking by its owner) rather than with async_write.
template <class Stream>
struct relay_move_writes_when_ready : std::false_type {};
template <class Protocol, class Executor>
struct relay_move_writes_when_ready<boost::asio::basic_stream_socket<Protocol, Executor>>
    : std::true_type {};

namespace relay_move_detail {

// The handler of each step, carrying the caller's handler. Like a plain bound
// handler it has no executor or allocator of its own: it runs on the stream's
// executor and takes the stream's recycled handler memory, so a step costs what
// the same step with the caller's handler costs. (Forwarding a handler's own
// executor would send every completion through a type-erased dispatch, one
// allocation per step.)
template <class ReadStream, class WriteStream, class Observer, class Handler>
class op {
public:
    op(ReadStream& from, io_buffer& buf, Observer observer, Handler handler)
        : from_(from), buf_(buf), observer_(std::move(observer)), handler_(std::move(handler)),
          step_(relay_move_step::read) {}

    // Starts the move.
    void start() {
        if (!buf_.empty()) return write();
        // The whole buffer for this move, whatever the last one left of its offsets.
        buf_.clear();
        from_.async_read_some(boost::asio::buffer(buf_.space(), buf_.space_size()),
                              std::move(*this));
    }

    // A read or a write completed.
    void operator()(const boost::system::error_code& ec, std::size_t n) {
        if (ec) return handler_(ec, step_);
        if (step_ == relay_move_step::read) {
            buf_.resize(buf_.size() + n);
        } else {
            buf_.consume(n);
        }
        if (!observer_.moved(step_, n)) {
            return handler_(boost::asio::error::operation_aborted, step_);
        }
        if (buf_.empty()) return handler_(boost::system::error_code(), step_);
        write();
    }

private:
    void write() {
        step_ = relay_move_step::write;
        WriteStream* to = observer_.target();
        if (!to) return handler_(boost::asio::error::operation_aborted, step_);
        write(*to, relay_move_writes_when_ready<WriteStream>());
    }

    void write(WriteStream& to, std::false_type) {
        boost::asio::async_write(to, boost::asio::buffer(buf_.data(), buf_.size()),
                                 std::move(*this));
    }

    void write(WriteStream& to, std::true_type) {
        boost::system::error_code ec;
        const std::size_t n = to.write_some(boost::asio::buffer(buf_.data(), buf_.size()), ec);
        (*this)(ec, n);
    }

    ReadStream& from_;
    io_buffer& buf_;
    Observer observer_;
    Handler handler_;
    relay_move_step step_;
};

}  // namespace relay_move_detail

// Carries one move from `from` through buf to the observer's target (a stream of
// type WriteStream); handler(error_code, relay_move_step) runs once, on the
// streams' executor, or at once when the move needs no waiting (bytes written to a
// plain socket with room). from and buf must outlive the move.
template <class WriteStream, class ReadStream, class Observer, class Handler>
void async_relay_move(ReadStream& from, io_buffer& buf, Observer observer, Handler&& handler) {
    relay_move_detail::op<ReadStream, WriteStream, Observer, typename std::decay<Handler>::type>(
        from, buf, std::move(observer), std::forward<Handler>(handler))
        .start();
}
