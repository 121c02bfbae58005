#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "dial/dial_names.h"
#include "dial/dial_stream.h"
#include "proxy/http_connect_codec.h"
#include "net/io_service_pool.h"
#include "proxy/proxy_settings.h"
#include "net/tcp_keepalive.h"
#include "tls/tls_client_context.h"

// The road of one new outgoing connection, for the gate link and the relay
// connections alike:
//
//   resolve ──> connect ──> [proxy handshake] ──> [TLS handshake] ──> dial_stream
//   (name)      (every address,   (HTTP CONNECT     (inside the proxy's
//                Happy Eyeballs)   or SOCKS5)         tunnel, end to end)
//
// Resolving never blocks the I/O thread (the resolver's own thread does it, or the
// shared dial_names given in the options); a numeric address is not resolved at all,
// so a dial to one never starts the resolver's thread. The addresses are tried as RFC 8305 asks:
// IPv6 and IPv4 interleaved, starting with the first address's family (a shared
// dial_names puts the address that worked last time first); the next attempt starts
// 250 ms after the previous one unless that one has failed already (then at once).
// The first to win takes the dial: from then on every other attempt is closed, the
// attempt timer stopped, and whatever they complete later is ignored. The winner
// gets no-delay, keepalive and the user time-out.
//
// Through a proxy, the proxy is what is resolved and connected to; the target goes
// to it by name (HTTP, socks5h), and the attempts race over the proxy's addresses. With
// plain socks5 the target's addresses are resolved here and each is an attempt of its
// own, through a proxy connection of its own: an attempt wins when the proxy says
// that address answered, with the same order and delays as a direct connect.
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
        // Told when the TCP connection stands (before any proxy or TLS step; with plain
        // socks5 once the proxy has reached the target), with the address it went to;
        // may be empty.
        std::function<void(const tcp::endpoint&)> connected;
        // Null: this dial resolves its names itself. Otherwise the target's and the
        // proxy's names are looked up there and told how their addresses fared; it
        // outlives the dial.
        dial_names* names = nullptr;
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
    // True for an IPv4 or IPv6 literal, or for text that can only be a host name
    // (letters, digits, '-', '.', '_'). Dotted digits that are no full IPv4 address
    // ("10.1.2") are not: the resolver would read them as an old shorthand address
    // nobody meant.
    static bool isHost(const std::string& host);
    // The address host names when it is an IPv4 or IPv6 literal, an IPv6 one with or
    // without brackets ("[::1]"); false for anything else (a name goes to a resolver).
    static bool numericAddress(const std::string& host, boost::asio::ip::address& out);

    // RFC 8305's order: families interleaved, the first address's family first.
    static std::vector<tcp::endpoint> interleave(const std::vector<tcp::endpoint>& addresses);

private:
    // One connection attempt of the race: its own socket and, through a proxy, its
    // own exchange with the proxy.
    struct attempt {
        explicit attempt(IOService& io) : socket(io) {}
        tcp::socket socket;
        tcp::endpoint address;  // where the TCP connection goes (the proxy, through one)
        tcp::endpoint target;   // plain socks5: the target address this attempt asks for
        bool closed = false;
        std::string out;                // proxy request going out
        std::vector<unsigned char> in;  // proxy answer coming in
        std::size_t socksReplyLen = 0;
        http_connect_codec http;
    };
    typedef std::shared_ptr<attempt> attempt_ptr;
    typedef void (dialer::*proxy_step)(const attempt_ptr&, const boost::system::error_code&,
                                       std::size_t);
    struct candidate {
        tcp::endpoint address;
        tcp::endpoint target;
    };

    // racing: attempts run. won: one attempt has won, every other one is finished
    // and the proxy or TLS step goes on with the winner alone. done: the handler has
    // been called, or the dial cancelled; nothing happens any more.
    enum class state { racing, won, done };

    dialer(IOService& io, const options& opts);

    bool perAttemptProxy() const;

    void arm(ms limit);
    void on_deadline(const boost::system::error_code& ec);

    void do_resolve(const std::string& name, unsigned short port, bool target);
    void on_resolve(const boost::system::error_code& ec, tcp::resolver::results_type results,
                    bool target);
    void on_lookup(const boost::system::error_code& ec, const std::vector<tcp::endpoint>& addresses,
                   bool target);

    void do_connect();
    void start_attempt();
    void on_attempt_delay(const boost::system::error_code& ec);
    void on_connect(const attempt_ptr& a, const boost::system::error_code& ec);
    void attempt_failed(const attempt_ptr& a, const char* failedStep, const std::string& reason,
                        const boost::system::error_code& code, bool targetFailed);
    void win(const attempt_ptr& a);
    void tell(const std::string& name, unsigned short port, const tcp::endpoint& address,
              bool worked);

    void do_proxy(const attempt_ptr& a);
    bool ignored(const attempt_ptr& a) const;
    void proxy_failed(const attempt_ptr& a, const std::string& reason,
                      const boost::system::error_code& code = boost::system::error_code(),
                      bool targetFailed = false);
    void proxy_exchange(const attempt_ptr& a, const std::string& bytes, std::size_t replyLen,
                        proxy_step next);
    void on_proxy_written(const attempt_ptr& a, proxy_step next, const boost::system::error_code& ec);
    void on_http_written(const attempt_ptr& a, const boost::system::error_code& ec);
    void read_http_reply(const attempt_ptr& a);
    void on_http_reply(const attempt_ptr& a, const boost::system::error_code& ec, std::size_t n);
    void on_socks_method(const attempt_ptr& a, const boost::system::error_code& ec, std::size_t n);
    void on_socks_password(const attempt_ptr& a, const boost::system::error_code& ec, std::size_t n);
    void send_socks_connect(const attempt_ptr& a);
    void on_socks_reply_head(const attempt_ptr& a, const boost::system::error_code& ec,
                             std::size_t n);
    void on_socks_reply(const attempt_ptr& a, const boost::system::error_code& ec, std::size_t n);
    void proxy_done(const attempt_ptr& a);

    void do_tls(const attempt_ptr& a);
    void on_tls(const boost::system::error_code& ec);

    void succeed();
    void fail(const char* step, const std::string& reason,
              const boost::system::error_code& code = boost::system::error_code(),
              bool timedOut = false);
    void closeAll();

    IOService& io;
    const options opts;
    handler_type handler;
    state phase;
    const char* step;
    boost::asio::steady_timer deadline;
    tcp::resolver resolver;

    // The target as the caller named it, and its addresses when resolved here. Which
    // names went through opts.names (those are told how their addresses fared).
    std::string targetHost;
    unsigned short targetPort;
    std::vector<tcp::endpoint> targets;
    bool targetNamed;
    bool proxyNamed;

    // Happy Eyeballs: the candidates in order, the attempts started so far, how many
    // have failed, and the timer that starts the next one.
    std::vector<candidate> candidates;
    std::vector<attempt_ptr> attempts;
    std::size_t failedAttempts;
    boost::asio::steady_timer attemptTimer;
    tcp::endpoint used;

    std::unique_ptr<dial_stream> stream;
};
