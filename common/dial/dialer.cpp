#include "dial/dialer.h"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "net/endpoint_text.h"
#include "log/loghelper.h"
#include "proxy/socks5_codec.h"

using boost::system::error_code;
using loghelper::kv;
namespace asio = boost::asio;
namespace ph = std::placeholders;

std::string dialer::error::text() const {
    return std::string("step=") + (step ? step : "") + " reason=" + reason;
}

std::shared_ptr<dialer> dialer::create(IOService& io, const options& opts) {
    return std::shared_ptr<dialer>(new dialer(io, opts));
}

dialer::dialer(IOService& io_, const options& opts_)
    : io(io_),
      opts(opts_),
      phase(state::racing),
      step("resolve"),
      deadline(io_),
      resolver(io_),
      targetPort(0),
      targetNamed(false),
      proxyNamed(false),
      failedAttempts(0),
      attemptTimer(io_) {}

bool dialer::numericAddress(const std::string& host, asio::ip::address& out) {
    error_code notAnAddress;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        const asio::ip::address_v6 v6 =
            asio::ip::make_address_v6(host.substr(1, host.size() - 2), notAnAddress);
        if (notAnAddress) return false;
        out = v6;
        return true;
    }
    const asio::ip::address address = asio::ip::make_address(host, notAnAddress);
    if (notAnAddress) return false;
    out = address;
    return true;
}

bool dialer::isHost(const std::string& host) {
    if (host.empty() || host.size() > 253) return false;
    asio::ip::address numeric;
    if (numericAddress(host, numeric)) return true;
    if (host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                               "0123456789-._") != std::string::npos) {
        return false;
    }
    return host.find_first_not_of("0123456789.") != std::string::npos;
}

std::vector<dialer::tcp::endpoint> dialer::interleave(const std::vector<tcp::endpoint>& addresses) {
    std::vector<tcp::endpoint> first, second;
    for (const tcp::endpoint& e : addresses) {
        (e.address().is_v6() == addresses.front().address().is_v6() ? first : second).push_back(e);
    }
    std::vector<tcp::endpoint> order;
    for (std::size_t i = 0; i < first.size() || i < second.size(); ++i) {
        if (i < first.size()) order.push_back(first[i]);
        if (i < second.size()) order.push_back(second[i]);
    }
    return order;
}

// ---- start, deadlines, end ------------------------------------------------------

bool dialer::perAttemptProxy() const { return opts.proxy.kind == proxy_settings::socks5; }

void dialer::dial(const std::string& host, unsigned short port, handler_type h) {
    handler = std::move(h);
    // "[::1]" is "::1" to TLS, to a proxy and to the session cache.
    asio::ip::address numeric;
    targetHost = numericAddress(host, numeric) ? numeric.to_string() : host;
    targetPort = port;
    if (perAttemptProxy()) {
        // Plain socks5 carries an address: the name is resolved here first.
        do_resolve(host, port, true);
    } else if (opts.proxy.enabled()) {
        do_resolve(opts.proxy.host, opts.proxy.port, false);
    } else {
        do_resolve(host, port, true);
    }
}

void dialer::dial(const std::vector<tcp::endpoint>& addresses, const std::string& host,
                  unsigned short port, handler_type h) {
    handler = std::move(h);
    targetHost = host;
    targetPort = port;
    targets = addresses;
    if (opts.proxy.enabled()) {
        // The addresses are the target's; the proxy still has to be found.
        do_resolve(opts.proxy.host, opts.proxy.port, false);
        return;
    }
    for (const tcp::endpoint& e : interleave(targets)) candidates.push_back(candidate{e, e});
    do_connect();
}

void dialer::cancel() {
    if (phase == state::done) return;
    phase = state::done;
    handler = nullptr;
    closeAll();
}

void dialer::arm(ms limit) {
    deadline.expires_after(limit);
    deadline.async_wait(std::bind(&dialer::on_deadline, shared_from_this(), ph::_1));
}

void dialer::on_deadline(const error_code& ec) {
    if (phase == state::done || ec) return;
    const ms limit = step == std::string("resolve")   ? opts.limits.resolve
                     : step == std::string("connect") ? opts.limits.connect
                     : step == std::string("proxy")   ? opts.limits.proxy
                                                      : opts.limits.tls;
    fail(step, "timed out after " + std::to_string(limit.count()) + " ms",
         asio::error::timed_out, true);
}

void dialer::closeAll() {
    error_code ignored;
    deadline.cancel();
    attemptTimer.cancel();
    resolver.cancel();
    for (const attempt_ptr& a : attempts) {
        a->closed = true;
        a->socket.close(ignored);
    }
    if (stream) stream->lowest_layer().close(ignored);
}

void dialer::succeed() {
    phase = state::done;
    deadline.cancel();
    attemptTimer.cancel();
    attempts.clear();
    handler_type h = std::move(handler);
    handler = nullptr;
    if (h) h(error(), *stream, used);
}

void dialer::fail(const char* failedStep, const std::string& reason, const error_code& code,
                  bool timedOut) {
    if (phase == state::done) return;
    phase = state::done;
    closeAll();
    if (failedStep == std::string("tls") && stream && stream->isTls()) {
        // A peer that fails a handshake gets no session from before offered again.
        opts.tls->forgetSessions(targetHost, targetPort);
    }
    if (opts.names && (failedStep == std::string("connect") || failedStep == std::string("proxy"))) {
        // Nothing of what the names gave could be reached: they may have moved.
        if (targetNamed) opts.names->unreachable(targetHost, targetPort);
        if (proxyNamed) opts.names->unreachable(opts.proxy.host, opts.proxy.port);
    }
    error err;
    err.step = failedStep;
    err.reason = reason;
    err.code = code;
    err.timedOut = timedOut;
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
    asio::ip::address numeric;
    if (numericAddress(name, numeric)) {
        // A number needs no lookup, and never the resolver's thread; posted, so that
        // the handler is never called from within dial().
        asio::post(io, std::bind(&dialer::on_lookup, shared_from_this(), error_code(),
                                 std::vector<tcp::endpoint>{tcp::endpoint(numeric, port)}, target));
        return;
    }
    if (opts.names) {
        (target ? targetNamed : proxyNamed) = true;
        auto self = shared_from_this();
        opts.names->lookup(io, name, port,
                           [self, target](const error_code& ec, const std::vector<tcp::endpoint>& found) {
                               self->on_lookup(ec, found, target);
                           });
        return;
    }
    resolver.async_resolve(name, std::to_string(port), tcp::resolver::numeric_service,
                           std::bind(&dialer::on_resolve, shared_from_this(), ph::_1, ph::_2,
                                     target));
}

void dialer::on_resolve(const error_code& ec, tcp::resolver::results_type results, bool target) {
    std::vector<tcp::endpoint> addresses;
    for (const auto& entry : results) addresses.push_back(entry.endpoint());
    on_lookup(ec, addresses, target);
}

void dialer::on_lookup(const error_code& ec, const std::vector<tcp::endpoint>& addresses,
                       bool target) {
    if (phase == state::done) return;
    deadline.cancel();
    if (ec || addresses.empty()) {
        const std::string name = target ? targetHost : opts.proxy.host;
        fail("resolve", name + ": " + (ec ? ec.message() : std::string("no address")), ec);
        return;
    }
    if (target) {
        targets = addresses;
        if (perAttemptProxy()) {
            // socks5: the target's addresses go to the proxy; now find the proxy.
            do_resolve(opts.proxy.host, opts.proxy.port, false);
            return;
        }
        for (const tcp::endpoint& e : interleave(targets)) candidates.push_back(candidate{e, e});
    } else if (perAttemptProxy()) {
        // One proxy connection for each target address, in the target's order.
        const std::vector<tcp::endpoint> proxies = interleave(addresses);
        for (const tcp::endpoint& t : interleave(targets)) {
            for (const tcp::endpoint& p : proxies) candidates.push_back(candidate{p, t});
        }
    } else {
        for (const tcp::endpoint& e : interleave(addresses)) candidates.push_back(candidate{e, e});
    }
    do_connect();
}

// ---- connect: Happy Eyeballs ----------------------------------------------------

void dialer::do_connect() {
    step = "connect";
    if (candidates.empty()) {
        fail("connect", "no address to connect to");
        return;
    }
    arm(opts.limits.connect);
    start_attempt();
}

void dialer::start_attempt() {
    const candidate& next = candidates[attempts.size()];
    attempt_ptr a = std::make_shared<attempt>(io);
    a->address = next.address;
    a->target = next.target;
    attempts.push_back(a);
    error_code ec;
    a->socket.open(a->address.protocol(), ec);
    // Non-blocking from the start, as the connect needs it anyway: switched once here,
    // the socket stays so for its owner's reads and writes without a second switch.
    if (!ec) a->socket.non_blocking(true, ec);
    if (ec) {
        // No such family here (IPv6 switched off, say): as if that attempt failed.
        asio::post(io, std::bind(&dialer::on_connect, shared_from_this(), a, ec));
    } else {
        a->socket.async_connect(a->address,
                                std::bind(&dialer::on_connect, shared_from_this(), a, ph::_1));
    }
    if (attempts.size() < candidates.size()) {
        attemptTimer.expires_after(opts.limits.attemptDelay);
        attemptTimer.async_wait(std::bind(&dialer::on_attempt_delay, shared_from_this(), ph::_1));
    }
}

void dialer::on_attempt_delay(const error_code& ec) {
    if (phase != state::racing || ec) return;
    if (attempts.size() < candidates.size()) start_attempt();
}

void dialer::on_connect(const attempt_ptr& a, const error_code& ec) {
    // A loser closed by the winner, or a late completion after the end.
    if (phase != state::racing || a->closed) return;
    if (ec) {
        // With its port, and an IPv6 address in brackets: "[::1]:7777: Connection refused".
        attempt_failed(a, "connect", endpoint_text::format(a->address) + ": " + ec.message(), ec,
                       false);
        return;
    }
    if (perAttemptProxy()) {
        // The proxy is reached; the attempt wins only once the proxy has reached the
        // target address.
        do_proxy(a);
        return;
    }
    win(a);
}

void dialer::attempt_failed(const attempt_ptr& a, const char* failedStep, const std::string& reason,
                            const error_code& code, bool targetFailed) {
    error_code ignored;
    a->closed = true;
    a->socket.close(ignored);
    if (targetFailed) {
        tell(targetHost, targetPort, a->target, false);
    } else if (perAttemptProxy() || opts.proxy.enabled()) {
        tell(opts.proxy.host, opts.proxy.port, a->address, false);
    } else {
        tell(targetHost, targetPort, a->address, false);
    }
    ++failedAttempts;
    if (failedAttempts == candidates.size()) {
        used = a->address;  // the last one tried names the failure's address
        fail(failedStep, reason, code);
        return;
    }
    // A failure need not wait out the delay: the next address is tried at once.
    if (attempts.size() < candidates.size()) {
        attemptTimer.cancel();
        start_attempt();
    }
}

void dialer::tell(const std::string& name, unsigned short port, const tcp::endpoint& address,
                  bool worked) {
    if (!opts.names) return;
    const bool named = name == targetHost && port == targetPort ? targetNamed : proxyNamed;
    if (named) opts.names->attempted(name, port, address, worked);
}

void dialer::win(const attempt_ptr& a) {
    // From here on nothing of the race may touch the dial: the others are closed and
    // their completions, whenever they come, find them so.
    phase = state::won;
    attemptTimer.cancel();
    deadline.cancel();
    error_code ignored;
    for (const attempt_ptr& other : attempts) {
        if (other == a) continue;
        other->closed = true;
        other->socket.close(ignored);
    }
    used = a->address;
    if (perAttemptProxy()) {
        tell(targetHost, targetPort, a->target, true);
        tell(opts.proxy.host, opts.proxy.port, a->address, true);
    } else if (opts.proxy.enabled()) {
        tell(opts.proxy.host, opts.proxy.port, a->address, true);
    } else {
        tell(targetHost, targetPort, a->address, true);
    }

    tcp::socket& s = a->socket;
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
        if (phase == state::done) return;  // cancelled from within
    }
    if (opts.proxy.enabled() && !perAttemptProxy()) {
        do_proxy(a);
    } else {
        do_tls(a);
    }
}

// ---- proxy handshake ----------------------------------------------------------------
// On the attempt's own socket, before any TLS: with plain socks5 during the race (an
// attempt that fails here only makes way for the next), otherwise on the winner.

bool dialer::ignored(const attempt_ptr& a) const { return phase == state::done || a->closed; }

void dialer::proxy_failed(const attempt_ptr& a, const std::string& reason, const error_code& code,
                          bool targetFailed) {
    if (phase == state::racing) {
        attempt_failed(a, "proxy", reason, code, targetFailed);
    } else {
        fail("proxy", reason, code);
    }
}

void dialer::do_proxy(const attempt_ptr& a) {
    if (step != std::string("proxy")) {
        step = "proxy";
        arm(opts.limits.proxy);
    }
    const proxy_settings& proxy = opts.proxy;
    if (proxy.kind == proxy_settings::http) {
        a->out = http_connect_codec::request(targetHost, targetPort, proxy.user, proxy.password);
        asio::async_write(a->socket, asio::buffer(a->out),
                          std::bind(&dialer::on_http_written, shared_from_this(), a, ph::_1));
        return;
    }
    proxy_exchange(a, socks5_codec::greeting(proxy.hasCredentials()), socks5_codec::kMethodReplyLen,
                   &dialer::on_socks_method);
}

void dialer::proxy_exchange(const attempt_ptr& a, const std::string& bytes, std::size_t replyLen,
                            proxy_step next) {
    // Writes one message, then reads exactly the answer's length: nothing behind it
    // is taken out of the socket.
    a->out = bytes;
    a->in.assign(replyLen, 0);
    asio::async_write(a->socket, asio::buffer(a->out),
                      std::bind(&dialer::on_proxy_written, shared_from_this(), a, next, ph::_1));
}

void dialer::on_proxy_written(const attempt_ptr& a, proxy_step next, const error_code& ec) {
    if (ignored(a)) return;
    if (ec) {
        proxy_failed(a, "write: " + ec.message(), ec);
        return;
    }
    asio::async_read(a->socket, asio::buffer(a->in),
                     std::bind(next, shared_from_this(), a, ph::_1, ph::_2));
}

void dialer::on_http_written(const attempt_ptr& a, const error_code& ec) {
    if (ignored(a)) return;
    if (ec) {
        proxy_failed(a, "write: " + ec.message(), ec);
        return;
    }
    read_http_reply(a);
}

void dialer::read_http_reply(const attempt_ptr& a) {
    a->in.assign(a->http.missing(), 0);
    a->socket.async_read_some(asio::buffer(a->in), std::bind(&dialer::on_http_reply,
                                                             shared_from_this(), a, ph::_1, ph::_2));
}

void dialer::on_http_reply(const attempt_ptr& a, const error_code& ec, std::size_t n) {
    if (ignored(a)) return;
    if (ec) {
        proxy_failed(a, "read: " + ec.message(), ec);
        return;
    }
    switch (a->http.feed(reinterpret_cast<const char*>(a->in.data()), n)) {
        case http_connect_codec::need_more:
            read_http_reply(a);
            return;
        case http_connect_codec::established:
            proxy_done(a);
            return;
        case http_connect_codec::refused:
            proxy_failed(a, "proxy answered " + a->http.reason());
            return;
        case http_connect_codec::malformed:
            proxy_failed(a, a->http.reason());
            return;
    }
}

void dialer::on_socks_method(const attempt_ptr& a, const error_code& ec, std::size_t) {
    if (ignored(a)) return;
    if (ec) {
        proxy_failed(a, "read: " + ec.message(), ec);
        return;
    }
    std::string why;
    const bool withPassword = opts.proxy.hasCredentials();
    if (socks5_codec::methodReply(a->in.data(), withPassword, why) != socks5_codec::ok) {
        proxy_failed(a, why);
        return;
    }
    if (!withPassword) {
        send_socks_connect(a);
        return;
    }
    std::string request;
    if (!socks5_codec::passwordRequest(opts.proxy.user, opts.proxy.password, request)) {
        proxy_failed(a, "SOCKS5 user name or password longer than 255 bytes");
        return;
    }
    proxy_exchange(a, request, socks5_codec::kPasswordReplyLen, &dialer::on_socks_password);
}

void dialer::on_socks_password(const attempt_ptr& a, const error_code& ec, std::size_t) {
    if (ignored(a)) return;
    if (ec) {
        proxy_failed(a, "read: " + ec.message(), ec);
        return;
    }
    std::string why;
    if (socks5_codec::passwordReply(a->in.data(), why) != socks5_codec::ok) {
        proxy_failed(a, why);
        return;
    }
    send_socks_connect(a);
}

void dialer::send_socks_connect(const attempt_ptr& a) {
    std::string request, why;
    const bool byName = opts.proxy.kind == proxy_settings::socks5h;
    if (!socks5_codec::connectRequest(byName ? targetHost : a->target.address().to_string(),
                                      targetPort, byName, request, why)) {
        proxy_failed(a, why);
        return;
    }
    proxy_exchange(a, request, socks5_codec::kReplyHeadLen, &dialer::on_socks_reply_head);
}

void dialer::on_socks_reply_head(const attempt_ptr& a, const error_code& ec, std::size_t) {
    if (ignored(a)) return;
    if (ec) {
        proxy_failed(a, "read: " + ec.message(), ec);
        return;
    }
    std::string why;
    std::vector<unsigned char>& in = a->in;
    if (in[0] == 5 && in[1] != 0) {
        // Refused: the reply code says why, whatever address follows. It is the
        // target address that failed, not the proxy.
        socks5_codec::connectReply(in.data(), in.size(), why);
        proxy_failed(a, why, error_code(), true);
        return;
    }
    a->socksReplyLen = socks5_codec::connectReplyLength(in.data());
    if (in[0] != 5 || a->socksReplyLen == 0) {
        proxy_failed(a, "bad SOCKS5 connect reply");
        return;
    }
    const std::size_t have = in.size();
    in.resize(a->socksReplyLen);
    asio::async_read(a->socket, asio::buffer(in.data() + have, a->socksReplyLen - have),
                     std::bind(&dialer::on_socks_reply, shared_from_this(), a, ph::_1, ph::_2));
}

void dialer::on_socks_reply(const attempt_ptr& a, const error_code& ec, std::size_t) {
    if (ignored(a)) return;
    if (ec) {
        proxy_failed(a, "read: " + ec.message(), ec);
        return;
    }
    std::string why;
    if (socks5_codec::connectReply(a->in.data(), a->in.size(), why) != socks5_codec::ok) {
        proxy_failed(a, why);
        return;
    }
    proxy_done(a);
}

void dialer::proxy_done(const attempt_ptr& a) {
    if (phase == state::racing) {
        win(a);  // plain socks5: this target address answered first
        return;
    }
    deadline.cancel();
    do_tls(a);
}

// ---- TLS ------------------------------------------------------------------------------

void dialer::do_tls(const attempt_ptr& a) {
    stream.reset(new dial_stream(std::move(a->socket)));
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
    stream->upgrade(opts.tls->context());
    std::string why;
    if (!opts.tls->prepare(stream->tlsStream(), targetHost, why)) {
        fail("tls", why, asio::error::invalid_argument);
        return;
    }
    opts.tls->resume(stream->tlsStream(), targetHost, targetPort);
    arm(opts.limits.tls);
    stream->tlsStream().async_handshake(asio::ssl::stream_base::client,
                                        std::bind(&dialer::on_tls, shared_from_this(), ph::_1));
}

void dialer::on_tls(const error_code& ec) {
    if (phase == state::done) return;
    if (ec) {
        fail("tls", tls_client_context::failureReason(stream->tlsStream(), ec), ec);
        return;
    }
    succeed();
}
