#pragma once

#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/error_code.hpp>

#include "tls_session_cache.h"
#include "tls_settings.h"

// The client side of TLS on an outgoing link (the gate link, relay connections),
// built once from that link's tls_settings and shared by all its connections:
// TLS 1.2 or later; the peer's certificate always verified, against ca_file or, when
// none is given, the system's default store (never "no verification"); the optional
// client certificate and key for peers that want mutual TLS.
//
// Per connection, prepare() names the peer the certificate must match: server_name,
// or the address connected to when none is given. A DNS name is checked by OpenSSL
// (SSL_set1_host) and sent as SNI; an IP address is checked against the
// certificate's IP entries (X509_VERIFY_PARAM_set1_ip_asc) and, as TLS wants, not
// sent as SNI.
//
//     std::string error;
//     auto tls = tls_client_context::make(settings, error);   // once per link kind
//     if (!tls->usable()) ... refuse to connect, log error
//     ssl::stream<tcp::socket&> stream(socket, tls->context());
//     if (!tls->prepare(stream, peerAddress, error)) ... fail the attempt
//     tls->resume(stream, peerAddress, port);        // a session from last time
//     stream.async_handshake(ssl::stream_base::client, ...);
//     on failure: log tls_client_context::failureReason(stream, ec),
//                 tls->forgetSessions(peerAddress, port)
//
// Sessions are resumed per peer (tls_session_cache): a resumed handshake skips the
// certificate exchange, which is sound because the session was made by a full,
// verified handshake with this context, to this host and port, checked against the
// same name, and only for as long as that verification holds (the verified chain's
// notAfter, at most a day). A new context (a reload) starts with no sessions.
//
// Threading: make() on one thread; afterwards the object is read-only and may be
// shared by connections on any threads (OpenSSL locks the context itself, the
// session cache has its own lock).
class tls_client_context {
public:
    // Always returns an object; when a file cannot be used it is not usable() and
    // error says which setting and why. bounds are those of its session cache.
    static std::shared_ptr<const tls_client_context> make(
        const tls_settings& settings, std::string& error,
        const tls_session_cache::limits& bounds = tls_session_cache::limits());

    // Why make() would refuse settings, found by loading them just as make() does (the
    // trust file into a store, the certificate and key as a pair), so that a check
    // before a start or a reload cannot pass what the links will refuse.
    struct problem {
        // "ca_file", "cert_file" or "key_file"; empty when no one file is at fault.
        std::string setting;
        // The file of setting, or empty.
        std::string file;
        // "cannot be used: <OpenSSL's reason>", "does not match cert_file ...", ...
        std::string reason;
        bool none() const { return reason.empty(); }
    };
    static problem check(const tls_settings& settings);

    bool usable() const { return loadError.empty(); }
    const std::string& error() const { return loadError; }
    const tls_settings& settings() const { return config; }
    // OpenSSL's own functions take the context as const-unaware handles.
    boost::asio::ssl::context& context() const { return ctx; }

    // Sets the name to verify (and SNI) on one connection before its handshake.
    // False, with a reason, when OpenSSL refuses the name.
    bool prepare(SSL* ssl, const std::string& peerAddress, std::string& error) const;
    template <class Stream>
    bool prepare(boost::asio::ssl::stream<Stream>& stream, const std::string& peerAddress,
                 std::string& error) const {
        return prepare(stream.native_handle(), peerAddress, error);
    }

    // After prepare(), before the handshake: resumes a session of an earlier
    // connection to peerAddress and port, and keeps the ones this connection gets.
    void resume(SSL* ssl, const std::string& peerAddress, unsigned short port) const;
    template <class Stream>
    void resume(boost::asio::ssl::stream<Stream>& stream, const std::string& peerAddress,
                unsigned short port) const {
        resume(stream.native_handle(), peerAddress, port);
    }
    // After a failed handshake with that peer: its sessions are not offered again.
    void forgetSessions(const std::string& peerAddress, unsigned short port) const;
    tls_session_cache& sessions() const { return *sessionCache; }

    // Why a handshake failed, for the log: the verification result when the peer's
    // certificate was refused ("certificate has expired", "hostname mismatch", ...),
    // otherwise the error's own text.
    static std::string failureReason(SSL* ssl, const boost::system::error_code& ec);
    template <class Stream>
    static std::string failureReason(boost::asio::ssl::stream<Stream>& stream,
                                     const boost::system::error_code& ec) {
        return failureReason(stream.native_handle(), ec);
    }

private:
    tls_client_context(const tls_settings& settings, const tls_session_cache::limits& bounds);
    problem load();
    // The cache key: the name checked, the host as named, the port.
    std::string endpointKey(const std::string& peerAddress, unsigned short port) const;

    const tls_settings config;
    mutable boost::asio::ssl::context ctx;
    std::string loadError;
    const std::shared_ptr<tls_session_cache> sessionCache;
};
