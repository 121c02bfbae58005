#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "dial_stream.h"
#include "http_connect_codec.h"
#include "io_service_pool.h"
#include "proxy_settings.h"
#include "tcp_keepalive.h"
#include "tls_client_context.h"

// The road of one new outgoing connection, for the gate link and the relay
// connections alike:
//
//   resolve ──> connect ──> [proxy handshake] ──> [TLS handshake] ──> dial_stream
//   (name)      (every address,   (HTTP CONNECT     (inside the proxy's
//                Happy Eyeballs)   or SOCKS5)         tunnel, end to end)
//
// Resolving never blocks the I/O thread (the resolver's own thread does it). The
// addresses are tried as RFC 8305 asks: IPv6 and IPv4 interleaved, starting with the
// resolver's first family; the next attempt starts 250 ms after the previous one
// unless that one has failed already (then at once); the first to connect wins and
// the others are closed. The winner gets no-delay, keepalive and the user time-out.
// Through a proxy, the proxy is what is resolved and connected to; the target goes
// to it by name (HTTP, socks5h) or as an address resolved here (socks5).
//
// Each step has its own deadline. The outcome is one call of the handler: a stream
// ready for the caller's protocol, or a dial_error naming the step and the reason.
//
//     auto d = dialer::create(io, options);
//     d->dial("gate.example.net", 8000, handler);   // or dial(addresses, name, port, ..)
//     ... d->cancel() to give up (the handler is then never called)
//
// Threading: everything runs on the I/O context given to create(); dial() and
// cancel() are called on that context's thread.
class dialer : public std::enable_shared_from_this<dialer> {
public:
    typedef boost::asio::ip::tcp tcp;
    typedef std::chrono::milliseconds ms;

    struct timings {
        ms resolve{10000};
        ms connect{10000};
        ms proxy{10000};
        ms tls{10000};
        // Happy Eyeballs' "connection attempt delay".
        ms attemptDelay{250};
    };

    struct options {
        proxy_settings proxy;
        // Null: plain. Otherwise TLS with this context, the target's name (or the
        // context's server_name) verified and sent as SNI; a session the context
        // kept from an earlier connection to the same host and port is resumed.
        std::shared_ptr<const tls_client_context> tls;
        timings limits;
        tcp_keepalive keepalive;
        // The key bracket of the dialer's own log lines (keepalive warnings).
        std::string logKey;
        // Told when the TCP connection stands (before any proxy or TLS step), with
        // the address it went to; may be empty.
        std::function<void(const tcp::endpoint&)> connected;
    };

    // The failure of a dial: step is "resolve", "connect", "proxy" or "tls".
    struct error {
        const char* step = nullptr;
        std::string reason;
        // The system or TLS error behind it, when there is one.
        boost::system::error_code code;
        bool timedOut = false;

        explicit operator bool() const { return step != nullptr; }
        // "step=connect reason=Connection refused"
        std::string text() const;
    };

    // stream is the connection when err is empty (a closed socket otherwise);
    // endpoint is the address the TCP connection went to (the proxy's, through one).
    typedef std::function<void(const error& err, dial_stream& stream, const tcp::endpoint& endpoint)>
        handler_type;

    static std::shared_ptr<dialer> create(IOService& io, const options& opts);

    // Resolves host (a name or a numeric address) and dials it.
    void dial(const std::string& host, unsigned short port, handler_type handler);
    // Dials addresses already resolved for host (which still names the target for TLS
    // and for a proxy that resolves names itself).
    void dial(const std::vector<tcp::endpoint>& addresses, const std::string& host,
              unsigned short port, handler_type handler);
    // Gives up: closes everything; the handler is dropped without a call.
    void cancel();
    // The target's addresses as this dial resolved them (for a cache of names);
    // empty when it resolved nothing of the target (a proxy resolves it, or the
    // addresses were given).
    const std::vector<tcp::endpoint>& resolvedTarget() const { return targetResolved; }

    // True for an IPv4 or IPv6 literal, or for text that can only be a host name
    // (letters, digits, '-', '.', '_'). Dotted digits that are no full IPv4 address
    // ("10.1.2") are not: the resolver would read them as an old shorthand address
    // nobody meant.
    static bool isHost(const std::string& host);

    // RFC 8305's order: families interleaved, the first address's family first.
    static std::vector<tcp::endpoint> interleave(const std::vector<tcp::endpoint>& addresses);

private:
    dialer(IOService& io, const options& opts);

    void arm(ms limit);
    void on_deadline(const boost::system::error_code& ec);

    void do_resolve(const std::string& name, unsigned short port, bool target);
    void on_resolve(const boost::system::error_code& ec, tcp::resolver::results_type results,
                    bool target);

    void do_connect(const std::vector<tcp::endpoint>& addresses);
    void start_attempt();
    void on_attempt_delay(const boost::system::error_code& ec);
    void on_connect(const boost::system::error_code& ec, std::size_t index);

    void do_proxy();
    void proxy_exchange(const std::string& bytes, std::size_t replyLen,
                        void (dialer::*next)(const boost::system::error_code&, std::size_t));
    void on_http_reply(const boost::system::error_code& ec, std::size_t n);
    void read_http_reply();
    void on_socks_method(const boost::system::error_code& ec, std::size_t n);
    void on_socks_password(const boost::system::error_code& ec, std::size_t n);
    void send_socks_connect();
    void on_socks_reply_head(const boost::system::error_code& ec, std::size_t n);
    void on_socks_reply(const boost::system::error_code& ec, std::size_t n);

    void do_tls();
    void on_tls(const boost::system::error_code& ec);

    void succeed();
    void fail(const char* step, const std::string& reason,
              const boost::system::error_code& code = boost::system::error_code(),
              bool timedOut = false);
    void closeAll();

    IOService& io;
    const options opts;
    handler_type handler;
    bool done;
    const char* step;
    boost::asio::steady_timer deadline;
    tcp::resolver resolver;

    // The target as the caller named it; for socks5, its address resolved here.
    std::string targetHost;
    unsigned short targetPort;
    std::string targetAddress;
    std::vector<tcp::endpoint> targetResolved;

    // Happy Eyeballs: the addresses in order, the sockets of the attempts so far, how
    // many have failed, and the timer that starts the next one.
    std::vector<tcp::endpoint> candidates;
    std::vector<std::unique_ptr<tcp::socket>> attempts;
    std::size_t failedAttempts;
    boost::system::error_code lastConnectError;
    boost::asio::steady_timer attemptTimer;
    tcp::endpoint used;

    std::unique_ptr<dial_stream> stream;
    // Proxy exchange: bytes going out, the answer coming in.
    std::string out;
    std::vector<unsigned char> in;
    std::size_t socksReplyLen;
    http_connect_codec http;
};
