#include "relay_peer.h"

#include "dev_stream.h"

#include <algorithm>
#include <functional>

#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>

namespace devkit {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
namespace ph = std::placeholders;

// ---- steps ----------------------------------------------------------------------

namespace {

// A step of this kind with every parameter at its default.
relay_step stepOf(relay_step::kind_t kind) {
    relay_step s;
    s.kind = kind;
    return s;
}

}  // namespace

relay_step relay_step::Send(const std::string& b) {
    relay_step s = stepOf(send);
    s.bytes = b;
    return s;
}
relay_step relay_step::Pause(std::chrono::milliseconds d) {
    relay_step s = stepOf(pause);
    s.delay = d;
    return s;
}
relay_step relay_step::Source(std::uint64_t n, bool patterned) {
    relay_step s = stepOf(source);
    s.count = n;
    s.patterned = patterned;
    return s;
}
relay_step relay_step::Echo() { return stepOf(echo); }
relay_step relay_step::Sink(bool keep) {
    relay_step s = stepOf(sink);
    s.keep = keep;
    return s;
}
relay_step relay_step::Close() { return stepOf(close); }
relay_step relay_step::End() { return stepOf(end); }
relay_step relay_step::Reset() { return stepOf(reset); }

// ---- one accepted connection ----------------------------------------------------

// Reads the record, then plays its script one step at a time. Lives on the peer's
// thread; every handler holds the session.
class relay_peer::session : public std::enable_shared_from_this<session> {
public:
    session(relay_peer& peer, tcp::socket socket, std::size_t index, relay_script script)
        : peer_(peer),
          socket_(std::move(socket)),
          timer_(peer.io_),
          index_(index),
          script_(std::move(script)),
          next_(0),
          sourced_(0),
          data_(65536, '\0') {}

    void start() {
        if (!peer_.tls_) {
            readRecord();
            return;
        }
        socket_.upgrade(*peer_.tls_);
        socket_.tlsStream().async_handshake(
            asio::ssl::stream_base::server,
            [self = shared_from_this()](const error_code& ec) {
                if (!ec) {
                    self->readRecord();
                    return;
                }
                const std::string why = ec.message();
                // update() runs the function before it returns, so capturing why by reference is
                // fine. finish() gets no error here, so client_end stays empty and the reason is
                // found in tls_error.
                self->peer_.update(self->index_, [&](relay_conn_info& c) { c.tls_error = why; });
                self->finish(true);
            });
    }

private:
    void readRecord() {
        asio::async_read(socket_, asio::buffer(record_, kRecordSize),
                         std::bind(&session::onRecord, shared_from_this(), ph::_1, ph::_2));
    }

    void onRecord(const error_code& ec, std::size_t n) {
        // On a failed read n is the number of bytes that did arrive, so a partial record is still
        // stored before the session ends.
        const std::string record(record_, n);
        peer_.update(index_, [&](relay_conn_info& c) { c.record = record; });
        if (ec) {
            finish(true);
            return;
        }
        nextStep();
    }

    void nextStep() {
        // A script that runs out does not close the connection: a keeping sink is appended, which
        // reads until the client ends it. Appending may move the steps, so the reference below is
        // taken afterwards.
        if (next_ >= script_.size()) {
            script_.push_back(relay_step::Sink(true));
        }
        const relay_step& step = script_[next_++];
        switch (step.kind) {
            case relay_step::send:
                // The buffer points into the step's own bytes. They stay valid because script_ is
                // not changed again until onStepWritten() moves on.
                asio::async_write(socket_, asio::buffer(step.bytes),
                                  std::bind(&session::onStepWritten, shared_from_this(), ph::_1));
                break;
            case relay_step::pause:
                timer_.expires_after(step.delay);
                timer_.async_wait(std::bind(&session::onPause, shared_from_this(), ph::_1));
                break;
            case relay_step::source:
                sourced_ = 0;
                patterned_ = step.patterned;
                // The buffer may still hold pattern bytes or received data from an earlier step,
                // so a plain source clears it once; sourceMore() then sends it unchanged.
                if (!patterned_) std::fill(data_.begin(), data_.end(), '\0');
                sourceMore(step.count);
                break;
            case relay_step::echo:
            case relay_step::sink:
                // Echo and sink have no successor: reading goes on until an error or end of
                // stream, so steps placed after them are not reached.
                keep_ = step.keep;
                echo_ = step.kind == relay_step::echo;
                readMore();
                break;
            case relay_step::close:
                finish(false);
                break;
            case relay_step::end:
                endCleanly();
                break;
            case relay_step::reset: {
                error_code ignored;
                // Lingering for zero seconds makes the close in finish() send a reset instead of
                // an orderly end, and discards unsent data.
                socket_.lowest_layer().set_option(asio::socket_base::linger(true, 0), ignored);
                finish(false);
                break;
            }
        }
    }

    // The end a well-behaved server makes: its end of stream, then what the client
    // still sends is read and dropped until it closes, so that no reset cuts the
    // bytes on their way.
    void endCleanly() {
        keep_ = false;
        echo_ = false;
        if (socket_.isTls()) {
            // Only the close_notify goes out here: a shutdown that waited for the
            // client's own would fail on the bytes the client still sends before it
            // (OpenSSL's second SSL_shutdown refuses application data). Marked as if
            // the client's had come, the shutdown writes the alert and returns; then
            // reads go on, dropping the client's bytes, until its close_notify (eof)
            // or a cut (truncated).
            SSL* ssl = socket_.tlsStream().native_handle();
            SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
            socket_.tlsStream().async_shutdown(
                [self = shared_from_this(), ssl](const error_code& ec) {
                    if (ec) {
                        self->finish(true, ec);
                        return;
                    }
                    SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN);
                    self->readMore();
                });
            return;
        }
        error_code ignored;
        socket_.lowest_layer().shutdown(tcp::socket::shutdown_send, ignored);
        readMore();
    }

    void onStepWritten(const error_code& ec) {
        if (ec) {
            finish(true);
            return;
        }
        nextStep();
    }

    void onPause(const error_code& ec) {
        if (ec) return;  // closed meanwhile
        nextStep();
    }

    // Sends total bytes in chunks of at most the buffer size, each started when the one before is
    // written. For 100000 bytes that is 65536 and then 34464; the third call sees sourced_ equal
    // to total and goes to the next step. A total of 0 writes nothing.
    void sourceMore(std::uint64_t total) {
        if (sourced_ >= total) {
            nextStep();
            return;
        }
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(data_.size(), total - sourced_));
        if (patterned_) {
            // The pattern follows the offset within the whole source step, so chunk borders do not
            // show in the data.
            for (std::size_t i = 0; i < n; ++i) data_[i] = pattern_byte(sourced_ + i);
        }
        sourced_ += n;
        asio::async_write(
            socket_, asio::buffer(data_.data(), n),
            [self = shared_from_this(), total](const error_code& ec, std::size_t) {
                if (ec) {
                    self->finish(true);
                    return;
                }
                self->sourceMore(total);
            });
    }

    void readMore() {
        socket_.async_read_some(asio::buffer(&data_[0], data_.size()),
                                 std::bind(&session::onRead, shared_from_this(), ph::_1, ph::_2));
    }

    void onRead(const error_code& ec, std::size_t n) {
        if (ec) {
            finish(true, ec);
            return;
        }
        const bool keep = keep_;
        const char* bytes = data_.data();
        // received_count grows even when the bytes are not kept, so waitReceived() works for a
        // discarding sink too.
        peer_.update(index_, [&](relay_conn_info& c) {
            c.received_count += n;
            if (keep) c.received.append(bytes, n);
        });
        // The next read waits until the echo is written, because both use data_ and an earlier
        // read would overwrite bytes still being sent.
        if (echo_) {
            asio::async_write(socket_, asio::buffer(data_.data(), n),
                              [self = shared_from_this()](const error_code& wec, std::size_t) {
                                  if (wec) {
                                      self->finish(true);
                                      return;
                                  }
                                  self->readMore();
                              });
        } else {
            readMore();
        }
    }

    // Ends the session. clientClosed tells whether the end came from the client's side or a failed
    // operation rather than from a script step; how, when set, becomes the text in client_end. The
    // socket is closed before done is published, so a thread woken by waitDone() finds it already
    // closed.
    void finish(bool clientClosed, const error_code& how = error_code()) {
        error_code ignored;
        socket_.lowest_layer().close(ignored);
        timer_.cancel();
        const std::string end = !how                                    ? std::string()
                                : how == asio::error::eof               ? "eof"
                                : how == asio::ssl::error::stream_truncated ? "truncated"
                                                                        : how.message();
        peer_.update(index_, [&](relay_conn_info& c) {
            if (clientClosed) c.client_closed = true;
            // The first non-empty text is kept; a later call cannot replace it.
            if (c.client_end.empty()) c.client_end = end;
            c.done = true;
        });
    }

    relay_peer& peer_;
    dev_stream socket_;
    asio::steady_timer timer_;
    const std::size_t index_;
    relay_script script_;
    std::size_t next_;
    std::uint64_t sourced_;
    bool keep_ = true;
    bool echo_ = false;
    bool patterned_ = true;
    char record_[kRecordSize];
    // One 64 KiB buffer serves source, echo and sink. Steps run one at a time, so a single
    // operation uses it at any moment.
    std::string data_;
};

// ---- the peer ---------------------------------------------------------------------

relay_peer::relay_peer(std::shared_ptr<asio::ssl::context> tls)
    : tls_(std::move(tls)), work_(asio::make_work_guard(io_)), acceptor_(io_), port_(0) {
    // Port 0 lets the system pick a free port, which is read back after the bind.
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen(128);
    port_ = acceptor_.local_endpoint().port();
    doAccept();
    // Started last, with the first accept already pending, so the thread finds work and port_ is
    // set before it runs.
    thread_ = std::thread([this] { io_.run(); });
}

relay_peer::~relay_peer() {
    work_.reset();
    // Stopping abandons open sessions instead of waiting for them. The join must come before the
    // members are destroyed, because handlers on that thread use mutex_ and conns_.
    io_.stop();
    if (thread_.joinable()) thread_.join();
}

// Affects connections accepted from now on; running sessions keep the copy they were given.
void relay_peer::setScript(const relay_script& script) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_ = script;
}

std::string relay_peer::answer(char role, const std::string& flag) {
    std::string a(kRecordSize, '\0');
    a[0] = role;
    // A flag longer than the space after the role is cut off; a shorter one is followed by zero
    // bytes, so the result has the record's size either way.
    std::copy_n(flag.begin(), std::min(flag.size(), kRecordSize - 1), a.begin() + 1);
    return a;
}

// Depends on the offset alone, so sender and checker can compute the same byte independently.
// Offsets 0, 1 and 2 give 0x00, 0x9E and 0x3C.
char relay_peer::pattern_byte(std::uint64_t i) {
    // A byte of a 64-bit mix of the offset: no short period.
    std::uint64_t x = i * 0x9E3779B97F4A7C15ull;
    x ^= x >> 29;
    return static_cast<char>(x >> 56);
}

// Gives the bytes a patterned source sends from offset onwards, so a received slice can be
// compared without generating what came before it.
std::string relay_peer::pattern(std::uint64_t offset, std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = pattern_byte(offset + i);
    return s;
}

void relay_peer::doAccept() {
    // Each accept needs a fresh socket, since onAccept() moves the previous one into its session.
    accepting_ = std::make_shared<tcp::socket>(io_);
    acceptor_.async_accept(*accepting_, std::bind(&relay_peer::onAccept, this, ph::_1));
}

void relay_peer::onAccept(const error_code& ec) {
    if (ec) return;  // the peer is shutting down
    std::size_t index;
    relay_script script;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        index = conns_.size();
        conns_.emplace_back();
        conns_.back().accepted_at = std::chrono::steady_clock::now();
        script = script_;
    }
    changed_.notify_all();
    std::make_shared<session>(*this, std::move(*accepting_), index, std::move(script))->start();
    doAccept();
}

template <class Fn>
void relay_peer::update(std::size_t index, Fn fn) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Runs with mutex_ held, so fn must not call back into functions that take the lock.
        fn(conns_[index]);
    }
    changed_.notify_all();
}

std::size_t relay_peer::connectionCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return conns_.size();
}

bool relay_peer::waitConnections(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return conns_.size() >= n; });
}

bool relay_peer::waitDone(std::size_t index, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // An index not accepted yet counts as not done, so a caller may wait for a connection before
    // it arrives.
    return changed_.wait_for(lock, timeout,
                             [&] { return index < conns_.size() && conns_[index].done; });
}

bool relay_peer::waitReceived(std::size_t index, std::uint64_t bytes,
                              std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        return index < conns_.size() && conns_[index].received_count >= bytes;
    });
}

relay_conn_info relay_peer::info(std::size_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy taken under the lock, which later traffic does not change; an unknown index
    // gives a default record.
    return index < conns_.size() ? conns_[index] : relay_conn_info();
}

}  // namespace devkit
