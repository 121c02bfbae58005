#include "dialer.h"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "endpoint_text.h"
#include "loghelper.h"
#include "socks5_codec.h"

using boost::system::error_code;
using loghelper::kv;
namespace asio = boost::asio;
namespace ph = std::placeholders;

// A null step prints as empty text, because building a std::string from a null pointer is
// undefined.
std::string dialer::error::text() const {
    return std::string("step=") + (step ? step : "") + " reason=" + reason;
}

// The constructor is private, which rules out make_shared. Shared ownership must exist before
// dial(), since the steps call shared_from_this().
std::shared_ptr<dialer> dialer::create(IOService& io, const options& opts) {
    return std::shared_ptr<dialer>(new dialer(io, opts));
}

// The options are copied, so the caller may change or drop its own afterwards. The I/O context is
// kept by reference and must outlive the dialer.
dialer::dialer(IOService& io_, const options& opts_)
    : io(io_),
      opts(opts_),
      done(false),
      step("resolve"),
      deadline(io_),
      resolver(io_),
      targetPort(0),
      failedAttempts(0),
      attemptTimer(io_),
      socksReplyLen(0) {}

bool dialer::isHost(const std::string& host) {
    // 253 characters is the longest a DNS name can be in text form.
    if (host.empty() || host.size() > 253) return false;
    error_code notAnAddress;
    asio::ip::make_address(host, notAnAddress);
    if (!notAnAddress) return true;
    if (host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                               "0123456789-._") != std::string::npos) {
        return false;
    }
    // Text of digits and dots that reached this point failed to parse as an address: "1234" is
    // refused, "1234a" passes.
    return host.find_first_not_of("0123456789.") != std::string::npos;
}

// Splits the list by family, keeping the order within each, then takes from both in turn: v6 A, v6
// B, v4 C becomes A, C, B. An empty list gives an empty order, and front() is then not reached.
std::vector<dialer::tcp::endpoint> dialer::interleave(const std::vector<tcp::endpoint>& addresses) {
    std::vector<tcp::endpoint> first, second;
    for (const tcp::endpoint& e : addresses) {
        (e.address().is_v6() == addresses.front().address().is_v6() ? first : second).push_back(e);
    }
    std::vector<tcp::endpoint> order;
    // Runs to the end of the longer list, so the surplus of one family follows once the other is
    // used up.
    for (std::size_t i = 0; i < first.size() || i < second.size(); ++i) {
        if (i < first.size()) order.push_back(first[i]);
        if (i < second.size()) order.push_back(second[i]);
    }
    return order;
}

// ---- start, deadlines, end ------------------------------------------------------

void dialer::dial(const std::string& host, unsigned short port, handler_type h) {
    handler = std::move(h);
    targetHost = host;
    targetPort = port;
    const proxy_settings& proxy = opts.proxy;
    error_code notAnAddress;
    // Parsed only to learn whether the host is a numeric address; the result is thrown away.
    asio::ip::make_address(host, notAnAddress);
    if (proxy.kind == proxy_settings::socks5 && notAnAddress) {
        // Plain socks5 carries an address: the name is resolved here first.
        do_resolve(host, port, true);
    } else if (proxy.enabled()) {
        // Here the target goes to the proxy as the caller wrote it: a name for http or socks5h, or
        // a host that is already numeric for socks5.
        targetAddress = host;
        do_resolve(proxy.host, proxy.port, false);
    } else {
        do_resolve(host, port, false);
    }
}

void dialer::dial(const std::vector<tcp::endpoint>& addresses, const std::string& host,
                  unsigned short port, handler_type h) {
    handler = std::move(h);
    targetHost = host;
    targetPort = port;
    // For socks5 only the first address is passed on, as a connect request names a single
    // destination; the remaining ones are not tried.
    if (opts.proxy.enabled()) {
        // The addresses are the target's; the proxy still has to be found.
        targetAddress = opts.proxy.kind == proxy_settings::socks5 && !addresses.empty()
                            ? interleave(addresses).front().address().to_string()
                            : host;
        do_resolve(opts.proxy.host, opts.proxy.port, false);
        return;
    }
    // An empty list fails inside this call, so the handler can run before dial() has returned.
    do_connect(addresses);
}

// done is set before closeAll(), so operations that end because of the closing find it set and
// return. After the dial has ended this does nothing, which leaves a stream already handed over
// untouched.
void dialer::cancel() {
    if (done) return;
    done = true;
    handler = nullptr;
    closeAll();
}

// Setting a new expiry cancels the wait before it, whose callback then gets an error and returns.
// One timer can therefore serve the steps in turn, and a limit covers a whole step, not each read
// or write in it.
void dialer::arm(ms limit) {
    deadline.expires_after(limit);
    deadline.async_wait(std::bind(&dialer::on_deadline, shared_from_this(), ph::_1));
}

// An error here means the wait was cancelled because the step ended or the timer was armed anew.
void dialer::on_deadline(const error_code& ec) {
    if (done || ec) return;
    // The limit is looked up from step, so step must be set before arm() is called. With the
    // default limits, a stalled connect reports "timed out after 10000 ms".
    const ms limit = step == std::string("resolve")   ? opts.limits.resolve
                     : step == std::string("connect") ? opts.limits.connect
                     : step == std::string("proxy")   ? opts.limits.proxy
                                                      : opts.limits.tls;
    fail(step, "timed out after " + std::to_string(limit.count()) + " ms",
         asio::error::timed_out, true);
}

// Closing the sockets and cancelling the timers makes pending operations complete with an error.
// Under TLS the TCP socket below is closed directly, with no TLS shutdown exchanged.
void dialer::closeAll() {
    error_code ignored;
    deadline.cancel();
    attemptTimer.cancel();
    resolver.cancel();
    for (auto& s : attempts) {
        if (s) s->close(ignored);
    }
    if (stream) stream->lowest_layer().close(ignored);
}

// done is set first, so a cancel() from inside the handler has no effect. The stream is passed by
// reference and still belongs to the dialer; a handler that wants to keep it has to move it out.
void dialer::succeed() {
    done = true;
    deadline.cancel();
    attemptTimer.cancel();
    // Moved to a local, so that whatever the handler captured is released when this call ends, not
    // when the dialer is destroyed.
    handler_type h = std::move(handler);
    handler = nullptr;
    if (h) h(error(), *stream, used);
}

// The first failure wins; a later one finds done set and is dropped.
void dialer::fail(const char* failedStep, const std::string& reason, const error_code& code,
                  bool timedOut) {
    if (done) return;
    done = true;
    closeAll();
    // A TLS failure from before upgrade(), such as an unusable context, leaves the stream plain
    // and keeps the sessions. A handshake that times out does come through here.
    if (failedStep == std::string("tls") && stream && stream->isTls()) {
        // A peer that fails a handshake gets no session from before offered again.
        opts.tls->forgetSessions(targetHost, targetPort);
    }
    error err;
    err.step = failedStep;
    err.reason = reason;
    err.code = code;
    err.timedOut = timedOut;
    // Before a connect has won there is no stream, but the handler takes a reference, so it gets a
    // closed socket.
    if (!stream) {
        tcp::socket closed(io);
        stream.reset(new dial_stream(std::move(closed)));
    }
    handler_type h = std::move(handler);
    handler = nullptr;
    if (h) h(err, *stream, used);
}

// ---- resolve ----------------------------------------------------------------------

void dialer::do_resolve(const std::string& name, unsigned short port, bool target) {
    step = "resolve";
    arm(opts.limits.resolve);
    // numeric_service says that the port is digits, so no service name is looked up.
    resolver.async_resolve(name, std::to_string(port), tcp::resolver::numeric_service,
                           std::bind(&dialer::on_resolve, shared_from_this(), ph::_1, ph::_2,
                                     target));
}

void dialer::on_resolve(const error_code& ec, tcp::resolver::results_type results, bool target) {
    if (done) return;
    deadline.cancel();
    std::vector<tcp::endpoint> addresses;
    for (const auto& entry : results) addresses.push_back(entry.endpoint());
    if (ec || addresses.empty()) {
        // Names the host that was really looked up, so a proxy that cannot be resolved is not
        // reported as the target.
        const std::string name = target || !opts.proxy.enabled() ? targetHost : opts.proxy.host;
        fail("resolve", name + ": " + (ec ? ec.message() : std::string("no address")), ec);
        return;
    }
    // The proxy's own addresses are kept out, as resolvedTarget() must describe the target alone.
    if (target || !opts.proxy.enabled()) targetResolved = addresses;
    if (target) {
        // socks5: the target's address goes to the proxy; now find the proxy.
        targetAddress = interleave(addresses).front().address().to_string();
        // This arms the deadline again, so each lookup has the full limit: with the default of 10
        // s, the two may take close to 20 s together.
        do_resolve(opts.proxy.host, opts.proxy.port, false);
        return;
    }
    do_connect(addresses);
}

// ---- connect: Happy Eyeballs ----------------------------------------------------

void dialer::do_connect(const std::vector<tcp::endpoint>& addresses) {
    step = "connect";
    if (addresses.empty()) {
        fail("connect", "no address to connect to");
        return;
    }
    candidates = interleave(addresses);
    // One deadline covers all attempts together. With the default 250 ms delay the fifth address
    // starts after 1000 ms at the latest, which leaves it about 9 of the 10 s.
    arm(opts.limits.connect);
    start_attempt();
}

void dialer::start_attempt() {
    // The size before the new entry is the index of the next address, so attempts[i] is the socket
    // for candidates[i]. The sockets are held by pointer, so they stay in place when the vector
    // grows during a pending connect.
    const std::size_t index = attempts.size();
    attempts.emplace_back(new tcp::socket(io));
    tcp::socket& s = *attempts.back();
    error_code ec;
    s.open(candidates[index].protocol(), ec);
    // Non-blocking from the start, as the connect needs it anyway: switched once here,
    // the socket stays so for its owner's reads and writes without a second switch.
    if (!ec) s.non_blocking(true, ec);
    // Posted instead of called directly: on_connect() may start the next attempt itself, and that
    // must not happen before this call has dealt with the timer.
    if (ec) {
        // No such family here (IPv6 switched off, say): as if that attempt failed.
        asio::post(io, std::bind(&dialer::on_connect, shared_from_this(), ec, index));
    } else {
        s.async_connect(candidates[index],
                        std::bind(&dialer::on_connect, shared_from_this(), ph::_1, index));
    }
    // The last address needs no timer, as nothing is left to start after it.
    if (attempts.size() < candidates.size()) {
        attemptTimer.expires_after(opts.limits.attemptDelay);
        attemptTimer.async_wait(std::bind(&dialer::on_attempt_delay, shared_from_this(), ph::_1));
    }
}

void dialer::on_attempt_delay(const error_code& ec) {
    if (done || ec) return;
    // Checked again because a timer that has already fired can no longer be cancelled: a failed
    // connect may have started the last address in the meantime.
    if (attempts.size() < candidates.size()) start_attempt();
}

void dialer::on_connect(const error_code& ec, std::size_t index) {
    if (done) return;
    if (ec) {
        error_code ignored;
        attempts[index]->close(ignored);
        lastConnectError = ec;
        ++failedAttempts;
        if (failedAttempts == candidates.size()) {
            // With its port, and an IPv6 address in brackets: "[::1]:7777: Connection refused".
            fail("connect", endpoint_text::format(candidates[index]) + ": " + ec.message(), ec);
            return;
        }
        // A failure need not wait out the delay: the next address is tried at once.
        if (attempts.size() < candidates.size()) {
            attemptTimer.cancel();
            start_attempt();
        }
        return;
    }
    attemptTimer.cancel();
    deadline.cancel();
    used = candidates[index];
    stream.reset(new dial_stream(std::move(*attempts[index])));
    error_code ignored;
    for (auto& s : attempts) {
        if (s) s->close(ignored);
    }
    attempts.clear();

    tcp::socket& s = stream->lowest_layer();
    error_code optionError;
    s.set_option(tcp::no_delay(true), optionError);
    if (optionError) {
        fail("connect", "no-delay cannot be set: " + optionError.message(), optionError);
        return;
    }
    // A link without keepalive still works; its loss is only found later.
    if (!opts.keepalive.applyTo(s, optionError)) {
        LOG_STMT(Warn, opts.logKey) << "dialer|" << kv("rc", optionError.value())
                                    << kv("error", optionError.message())
                                    << kv("msg", "keepalive not set");
    }
    if (opts.connected) {
        opts.connected(used);
        if (done) return;  // cancelled from within
    }
    if (opts.proxy.enabled()) {
        do_proxy();
    } else {
        do_tls();
    }
}

// ---- proxy handshake ----------------------------------------------------------------

void dialer::do_proxy() {
    step = "proxy";
    // Armed once for the whole exchange, however many messages it takes.
    arm(opts.limits.proxy);
    const proxy_settings& proxy = opts.proxy;
    if (proxy.kind == proxy_settings::http) {
        http = http_connect_codec();
        // The request is kept in a member because async_write does not copy the buffer; the bytes
        // must stay valid until the write completes.
        out = http_connect_codec::request(targetAddress, targetPort, proxy.user, proxy.password);
        asio::async_write(*stream, asio::buffer(out),
                          [self = shared_from_this()](const error_code& ec, std::size_t) {
                              if (self->done) return;
                              if (ec) {
                                  self->fail("proxy", "write: " + ec.message(), ec);
                                  return;
                              }
                              self->read_http_reply();
                          });
        return;
    }
    // SOCKS5 runs as a chain: greeting, on_socks_method(), with credentials a password round
    // ending in on_socks_password(), then send_socks_connect(), on_socks_reply_head() and
    // on_socks_reply().
    proxy_exchange(socks5_codec::greeting(proxy.hasCredentials()), socks5_codec::kMethodReplyLen,
                   &dialer::on_socks_method);
}

void dialer::proxy_exchange(const std::string& bytes, std::size_t replyLen,
                            void (dialer::*next)(const error_code&, std::size_t)) {
    // Writes one message, then reads exactly the answer's length: nothing behind it
    // is taken out of the socket.
    out = bytes;
    // async_read completes without an error only when this buffer is full, so next may use all
    // replyLen bytes without looking at the count. Both buffers are shared by the exchanges, which
    // works because one starts only after the answer to the one before has arrived.
    in.assign(replyLen, 0);
    asio::async_write(*stream, asio::buffer(out),
                      [self = shared_from_this(), next](const error_code& ec, std::size_t) {
                          if (self->done) return;
                          if (ec) {
                              self->fail("proxy", "write: " + ec.message(), ec);
                              return;
                          }
                          asio::async_read(*self->stream, asio::buffer(self->in),
                                           std::bind(next, self, ph::_1, ph::_2));
                      });
}

// Asks for no more than the codec says is missing, so that bytes following the proxy's answer stay
// in the socket for the next step.
void dialer::read_http_reply() {
    in.assign(http.missing(), 0);
    stream->async_read_some(asio::buffer(in),
                            std::bind(&dialer::on_http_reply, shared_from_this(), ph::_1, ph::_2));
}

void dialer::on_http_reply(const error_code& ec, std::size_t n) {
    if (done) return;
    if (ec) {
        fail("proxy", "read: " + ec.message(), ec);
        return;
    }
    switch (http.feed(reinterpret_cast<const char*>(in.data()), n)) {
        // Reads on without arming the deadline again, so a proxy that sends its answer in small
        // pieces is still held to the one limit.
        case http_connect_codec::need_more:
            read_http_reply();
            return;
        case http_connect_codec::established:
            deadline.cancel();
            do_tls();
            return;
        case http_connect_codec::refused:
            fail("proxy", "proxy answered " + http.reason());
            return;
        case http_connect_codec::malformed:
            fail("proxy", http.reason());
            return;
    }
}

void dialer::on_socks_method(const error_code& ec, std::size_t) {
    if (done) return;
    if (ec) {
        fail("proxy", "read: " + ec.message(), ec);
        return;
    }
    std::string why;
    // The same test chose the greeting, so the reply is judged against what was offered.
    const bool withPassword = opts.proxy.hasCredentials();
    if (socks5_codec::methodReply(in.data(), withPassword, why) != socks5_codec::ok) {
        fail("proxy", why);
        return;
    }
    if (!withPassword) {
        send_socks_connect();
        return;
    }
    std::string request;
    // The password message carries each length in a single byte, hence the bound of 255.
    if (!socks5_codec::passwordRequest(opts.proxy.user, opts.proxy.password, request)) {
        fail("proxy", "SOCKS5 user name or password longer than 255 bytes");
        return;
    }
    proxy_exchange(request, socks5_codec::kPasswordReplyLen, &dialer::on_socks_password);
}

void dialer::on_socks_password(const error_code& ec, std::size_t) {
    if (done) return;
    if (ec) {
        fail("proxy", "read: " + ec.message(), ec);
        return;
    }
    std::string why;
    if (socks5_codec::passwordReply(in.data(), why) != socks5_codec::ok) {
        fail("proxy", why);
        return;
    }
    send_socks_connect();
}

void dialer::send_socks_connect() {
    std::string request, why;
    // The flag is true only for socks5h, where the proxy resolves the name.
    if (!socks5_codec::connectRequest(targetAddress.empty() ? targetHost : targetAddress,
                                      targetPort, opts.proxy.kind == proxy_settings::socks5h,
                                      request, why)) {
        fail("proxy", why);
        return;
    }
    proxy_exchange(request, socks5_codec::kReplyHeadLen, &dialer::on_socks_reply_head);
}

// The length of a connect reply depends on the type of address in it, so a fixed head is read
// first and the rest once the length is known. A reply with an IPv4 address has 10 bytes: 4 fixed,
// 4 of address and 2 of port.
void dialer::on_socks_reply_head(const error_code& ec, std::size_t) {
    if (done) return;
    if (ec) {
        fail("proxy", "read: " + ec.message(), ec);
        return;
    }
    std::string why;
    // The first byte is the protocol version and the second the reply code, zero for success. A
    // refusal ends here, without waiting for more bytes that the proxy might not send.
    if (in[0] == 5 && in[1] != 0) {
        // Refused: the reply code says why, whatever address follows.
        socks5_codec::connectReply(in.data(), in.size(), why);
        fail("proxy", why);
        return;
    }
    socksReplyLen = socks5_codec::connectReplyLength(in.data());
    if (in[0] != 5 || socksReplyLen == 0) {
        fail("proxy", "bad SOCKS5 connect reply");
        return;
    }
    const std::size_t have = in.size();
    // Growing the buffer keeps the head at its front, so on_socks_reply() can check the reply as
    // one piece. Only the missing bytes are read, and whatever follows belongs to the tunnel.
    in.resize(socksReplyLen);
    asio::async_read(*stream, asio::buffer(in.data() + have, socksReplyLen - have),
                     std::bind(&dialer::on_socks_reply, shared_from_this(), ph::_1, ph::_2));
}

void dialer::on_socks_reply(const error_code& ec, std::size_t) {
    if (done) return;
    if (ec) {
        fail("proxy", "read: " + ec.message(), ec);
        return;
    }
    std::string why;
    if (socks5_codec::connectReply(in.data(), in.size(), why) != socks5_codec::ok) {
        fail("proxy", why);
        return;
    }
    deadline.cancel();
    do_tls();
}

// ---- TLS ------------------------------------------------------------------------------

void dialer::do_tls() {
    // Without a TLS context the connection is ready as it stands, directly or through the proxy's
    // tunnel.
    if (!opts.tls) {
        succeed();
        return;
    }
    step = "tls";
    // Never plain in place of the TLS that was asked for.
    if (!opts.tls->usable()) {
        fail("tls", opts.tls->error(), asio::error::invalid_argument);
        return;
    }
    // The socket moves into the TLS stream, so from here on the plain member no longer holds the
    // connection. This must come after the proxy exchange, which is spoken in plain bytes.
    stream->upgrade(opts.tls->context());
    std::string why;
    // Takes the target's name even behind a proxy, because the TLS peer is the target at the far
    // end of the tunnel.
    if (!opts.tls->prepare(stream->tlsStream(), targetHost, why)) {
        fail("tls", why, asio::error::invalid_argument);
        return;
    }
    // A session has to be set before the handshake starts. Host and port are the same key that
    // fail() uses to forget it.
    opts.tls->resume(stream->tlsStream(), targetHost, targetPort);
    arm(opts.limits.tls);
    stream->tlsStream().async_handshake(asio::ssl::stream_base::client,
                                        std::bind(&dialer::on_tls, shared_from_this(), ph::_1));
}

void dialer::on_tls(const error_code& ec) {
    if (done) return;
    if (ec) {
        // The reason is worked out from the stream before fail() closes the connection.
        fail("tls", tls_client_context::failureReason(stream->tlsStream(), ec), ec);
        return;
    }
    succeed();
}
