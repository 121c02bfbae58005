#include "tunnel/relay_setup.h"

#include <chrono>
#include <functional>
#include <sstream>

#include <boost/asio/post.hpp>

#include "log/loghelper.h"
#include "stats/client_stats.h"
#include "tunnel/local_relay_connection.h"

using boost::system::error_code;
using loghelper::kv;
namespace asio = boost::asio;

relay_setup::relay_setup(local_relay_connection& owner_, const std::string& hello_)
    : owner(owner_), hello(hello_) {}

bool relay_setup::dialable(const std::string& host, int port) {
    return dialer::isHost(host) && port > 0 && port <= 65535;
}

void relay_setup::start() {
    recordWanted = true;
    if (!early) return dialRelay();
    if (dialed) {
        // The dial has waited for the flag: the set-up's steps are timed from here.
        owner.lastactive = local_relay_connection::clock::now();
        owner.armWatchdog();
        sendRecord();
    } else if (tcpUp) {
        // Connected, still in the proxy or TLS step: the watchdog starts now. Not yet
        // connected: it starts at the connect, as without the early dial.
        owner.lastactive = local_relay_connection::clock::now();
        owner.armWatchdog();
    }
}

void relay_setup::startEarly() {
    early = true;
    dialRelay();
}

void relay_setup::dialRelay() {
    if (!dialable(owner.peerip, owner.peerport)) {
        // Anything else ends this tunnel like a failed connect.
        handle_remote_connect(asio::error::invalid_argument);
        return;
    }
    dialer::options opts;
    if (viaProxy()) opts.proxy = *proxy;
    opts.tls = owner.tls;
    opts.logKey = owner.key;
    opts.connected = [this, self = owner.shared_from_this()](
                         const asio::ip::tcp::endpoint& used) { on_relay_connected(used); };
    // Each step of the way has the watchdog's limit between two set-up steps.
    opts.limits.resolve = opts.limits.connect = opts.limits.proxy = opts.limits.tls =
        std::chrono::duration_cast<std::chrono::milliseconds>(owner.timings.relay_step_limit);
    // The relay's and the proxy's names are shared by all tunnels (numbers skip it).
    opts.names = names;
    dial = dialer::create(owner.io, opts);
    dial->dial(owner.peerip, static_cast<unsigned short>(owner.peerport),
               [this, self = owner.shared_from_this()](const dialer::error& err,
                                                       dial_stream& stream,
                                                       const asio::ip::tcp::endpoint& used) {
                   handle_dialed(err, stream, used);
               });
}

void relay_setup::cancel() {
    if (dial) dial->cancel();
    dial.reset();
}

void relay_setup::handle_dialed(const dialer::error& err, dial_stream& stream,
                                const asio::ip::tcp::endpoint& used) {
    if (owner.stopped) return;
    // Kept to the end of this handler: stream is the dialer's.
    const std::shared_ptr<dialer> finished = std::move(dial);
    (void)used;
    // The relay's own address, directly: failures read as they always have.
    asio::ip::address numeric;
    const bool plain = !viaProxy() && dialer::numericAddress(owner.peerip, numeric);
    if (err) {
        if (err.step == std::string("tls")) {
            // A hung handshake ends as the setup watchdog ends a silent relay.
            if (err.timedOut) return owner.timedOut(client_stats::WatchdogReason::relay_step);
            return handshakeFailed(err.code ? err.code : asio::error::invalid_argument,
                                   err.reason);
        }
        if (plain && err.step == std::string("connect")) {
            return handle_remote_connect(err.code ? err.code : asio::error::connection_refused);
        }
        // A name that does not resolve, or a proxy that refuses: the tunnel ends as
        // on a failed connect, with the resolver's or the proxy's reason (a proxy is
        // named only without its password).
        std::ostringstream line;
        line << "handle_remote_connect|" << kv("isLocal", owner.isLocal)
             << kv("peerip", owner.peerip) << kv("peerport", owner.peerport);
        if (viaProxy()) line << kv("proxy", proxy->redacted());
        line << kv("step", err.step) << kv("error", err.reason)
             << kv("connflag", loghelper::masked) << kv("msg", "connect failed");
        return connectFailed(line.str());
    }
    if (stream.isTls()) {
        if (SSL_session_reused(stream.tlsStream().native_handle())) {
            owner.stats.tlsResumed();
        }
        owner.sslsock = stream.releaseTls();
    } else {
        // The splice path works on the plain socket itself.
        *owner.sock = stream.releasePlain();
    }
    if (owner.isssl) {
        LOG_STMT(Info, owner.key) << "local_relay_connection::handle_handshake|"
                                  << kv("msg", "hand shake ok");
    }
    if (!recordWanted) {
        // Dialed early: the stream waits for the flag, unread and unwritten.
        dialed = true;
        return;
    }
    sendRecord();
}

void relay_setup::on_relay_connected(const asio::ip::tcp::endpoint& used) {
    if (owner.stopped) return;
    usedAddress = used;
    tcpUp = true;
    handle_remote_connect(error_code());
}

void relay_setup::handle_remote_connect(const error_code& ec) {
    if (owner.stopped) return;
    if (ec) {
        std::ostringstream line;
        line << "handle_remote_connect|" << kv("isLocal", owner.isLocal)
             << kv("ec", ec.value()) << kv("errer", ec.message())
             << kv("connflag", loghelper::masked) << kv("msg", "connect failed");
        return connectFailed(line.str());
    }
    std::ostringstream line;
    line << "handle_remote_connect|" << kv("isLocal", owner.isLocal)
         << kv("isssl", owner.isssl) << kv("peerip", owner.peerip)
         << kv("peerport", owner.peerport);
    if (viaProxy() || usedAddress.address().to_string() != owner.peerip) {
        std::ostringstream address;
        address << usedAddress;
        line << kv("address", address.str());
        if (viaProxy()) line << kv("proxy", proxy->redacted());
    }
    line << kv("key", loghelper::masked) << kv("msg", "remote connect success");
    LOG_STMT(Info, owner.key) << line.str();
    // The dialer has set no-delay, keepalive and the user time-out (a relay whose
    // host vanishes mid-tunnel is otherwise never noticed); it goes on with the
    // proxy and TLS steps, under the watchdog from here on.
    owner.lastactive = local_relay_connection::clock::now();
    // Dialed early, the wait for the flag is the flag call's (its time-out), not a
    // set-up step: the watchdog starts with the flag.
    if (recordWanted) owner.armWatchdog();
}

void relay_setup::connectFailed(const std::string& line) {
    LOG_STMT(Error, owner.key) << line;
    owner.stats.handshakeFailed(client_stats::HandshakeFailure::connect);
    owner.stop(false);
}

void relay_setup::handshakeFailed(const error_code& ec, const std::string& reason) {
    LOG_STMT(Error, owner.key) << "local_relay_connection::handle_handshake|"
                               << kv("ec", ec.value()) << kv("error", ec.message())
                               << kv("reason", reason) << kv("msg", "hand shake failed");
    owner.stats.handshakeFailed(client_stats::HandshakeFailure::tls);
    owner.stop(false);
}

void relay_setup::sendRecord() {
    relay_record::encode(hello[0], hello.data() + 1, hello.size() - 1, record);
    // Each step of the exchange that completes is progress for the watchdog. The
    // exchange's handler keeps the connection alive for as long as the exchange runs.
    auto progress = [this] {
        if (owner.stopped) return false;
        owner.lastactive = local_relay_connection::clock::now();
        return true;
    };
    auto done = [this, self = owner.shared_from_this()](const error_code& ec,
                                                        relay_exchange_step step) {
        handle_exchange(ec, step);
    };
    if (owner.isssl) {
        async_relay_exchange(*owner.sslsock, record, cmd, progress, std::move(done));
    } else {
        async_relay_exchange(*owner.sock, record, cmd, progress, std::move(done));
    }
}

void relay_setup::handle_exchange(const error_code& ec, relay_exchange_step step) {
    using counted = local_relay_connection::counted;
    if (owner.stopped) return;
    if (step == relay_exchange_step::write) {
        if (ec) return owner.fail(ec, "handle_remote_write", counted::exchange);
    } else if (owner.isssl && ec.category() == asio::error::get_ssl_category()) {
        // TLS 1.3 ends the client's part of the handshake before the relay has
        // checked our certificate: a refusal arrives as an alert on this first read.
        return handshakeFailed(ec, tls_client_context::failureReason(*owner.sslsock, ec));
    }
    if (ec) return owner.fail(ec, "handle_remote_read", counted::exchange);
    owner.pump.on_startProxy();
    if (const std::shared_ptr<local_relay_connection> other = owner.partner.lock()) {
        asio::post(other->io, [other] { other->pump.on_startProxy(); });
    }
}
