/*
 * Builds an OpenSSL client context from one link's settings and readies each connection on it for
 * its handshake. Loading stops at the first setting that fails and hands back a problem, which
 * make() turns into the stored error text and check() returns as it is. A connection then passes
 * through prepare(), which fixes the identity its certificate must match, and resume(), which
 * offers an earlier session. Both choose the name the same way, so a cached session is tied to the
 * name it was verified against.
 */
#include "tls_client_context.h"

#include <boost/asio/ip/address.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace asio = boost::asio;

namespace {

// Asio names an OpenSSL error that carries an errno (a file that cannot be opened,
// for one) only as "asio.ssl error": give the operator the system's reason.
std::string describe(const boost::system::error_code& ec) {
    if (ec.category() != asio::error::get_ssl_category()) return ec.message();
    // Going through unsigned int avoids sign extension: OpenSSL marks a system error with the top
    // bit, so errno 2 arrives as 0x80000002, a negative int.
    const unsigned long code = static_cast<unsigned int>(ec.value());
    if (ERR_GET_LIB(code) == ERR_LIB_SYS) {
        return boost::system::error_code(ERR_GET_REASON(code), boost::system::system_category())
            .message();
    }
    return ec.message();
}

}  // namespace

std::shared_ptr<const tls_client_context> tls_client_context::make(
    const tls_settings& settings, std::string& error, const tls_session_cache::limits& bounds) {
    // The constructor is private, out of std::make_shared's reach, hence the plain new.
    std::shared_ptr<tls_client_context> made(new tls_client_context(settings, bounds));
    const problem p = made->load();
    // With a setting this reads like "ca_file /etc/ca.pem cannot be used: ..."; without one it is
    // the reason alone. Success leaves it empty, which is what usable() tests, and clears the
    // caller's error too.
    made->loadError = p.setting.empty() ? p.reason : p.setting + " " + p.file + " " + p.reason;
    error = made->loadError;
    return made;
}

// Runs the same load() on a throwaway context, so its verdict cannot drift from make()'s; default
// cache limits do, as no connection uses it.
tls_client_context::problem tls_client_context::check(const tls_settings& settings) {
    tls_client_context trial(settings, tls_session_cache::limits());
    return trial.load();
}

tls_client_context::tls_client_context(const tls_settings& settings,
                                       const tls_session_cache::limits& bounds)
    : config(settings),
      ctx(asio::ssl::context::tls_client),
      sessionCache(tls_session_cache::create(bounds)) {}

tls_client_context::problem tls_client_context::load() {
    const auto fault = [](const char* setting, const std::string& file, std::string reason) {
        return problem{setting, file, std::move(reason)};
    };
    boost::system::error_code ec;
    ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_compression,
                    ec);
    if (SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION) != 1) {
        return fault("", "", "TLS 1.2 cannot be set as the lowest version");
    }
    // OpenSSL's default asks for a key's passphrase on the terminal, which a daemon,
    // a reload and `-t` must never wait on: an encrypted key is refused instead.
    SSL_CTX_set_default_passwd_cb(ctx.native_handle(), [](char*, int, int, void*) { return 0; });
    tls_session_cache::install(ctx.native_handle());
    // Verification is never off: without a CA file the system's store is the trust.
    ctx.set_verify_mode(asio::ssl::verify_peer, ec);
    if (config.ca_file.empty()) {
        // OpenSSL counts a missing default location as success, so a host without a trust store
        // passes here and fails later, at verification.
        ctx.set_default_verify_paths(ec);
        if (ec) {
            return fault("", "",
                         "the system's default trust store cannot be loaded: " + describe(ec));
        }
    } else {
        ctx.load_verify_file(config.ca_file, ec);
        if (ec) return fault("ca_file", config.ca_file, "cannot be used: " + describe(ec));
    }
    // True when exactly one is given: a certificate without a key compares false with true and is
    // refused, while two empty paths compare equal and skip the block below.
    if (config.cert_file.empty() != config.key_file.empty()) {
        return fault("", "", "cert_file and key_file go together: give both or neither");
    }
    if (!config.cert_file.empty()) {
        ctx.use_certificate_chain_file(config.cert_file, ec);
        if (ec) return fault("cert_file", config.cert_file, "cannot be used: " + describe(ec));
        ctx.use_private_key_file(config.key_file, asio::ssl::context::pem, ec);
        if (ec) return fault("key_file", config.key_file, "cannot be used: " + describe(ec));
        if (SSL_CTX_check_private_key(ctx.native_handle()) != 1) {
            return fault("key_file", config.key_file, "does not match cert_file " + config.cert_file);
        }
    }
    return problem();
}

bool tls_client_context::prepare(SSL* ssl, const std::string& peerAddress,
                                 std::string& error) const {
    const std::string name = config.server_name.empty() ? peerAddress : config.server_name;
    if (name.empty()) {
        error = "no server name to verify the certificate against";
        return false;
    }
    // Owned by ssl and not to be freed; what is set on it affects this connection only, not the
    // shared context.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    boost::system::error_code notAnAddress;
    asio::ip::make_address(name, notAnAddress);
    if (!notAnAddress) {
        if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) {
            error = "address " + name + " cannot be verified";
            return false;
        }
        return true;
    }
    // Refuses wildcards inside a label, such as "w*.example.com"; a whole-label "*.example.com"
    // still matches.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl, name.c_str()) != 1 || SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
        error = "server name " + name + " cannot be verified or sent";
        return false;
    }
    return true;
}

std::string tls_client_context::endpointKey(const std::string& peerAddress,
                                            unsigned short port) const {
    const std::string& name = config.server_name.empty() ? peerAddress : config.server_name;
    return name + ' ' + peerAddress + ' ' + std::to_string(port);
}

void tls_client_context::resume(SSL* ssl, const std::string& peerAddress,
                                unsigned short port) const {
    // A TLS 1.2 server that verifies client certificates refuses a resumption
    // outright (not as a miss) unless it set a session id context, which many do
    // not: with a client certificate only TLS 1.3 tickets are kept.
    sessionCache->offer(ssl, endpointKey(peerAddress, port), !config.cert_file.empty());
}

// Takes the same address and port as resume(), since the key is rebuilt from them.
void tls_client_context::forgetSessions(const std::string& peerAddress, unsigned short port) const {
    sessionCache->forget(endpointKey(peerAddress, port));
}

std::string tls_client_context::failureReason(SSL* ssl, const boost::system::error_code& ec) {
    if (ssl) {
        const long verify = SSL_get_verify_result(ssl);
        // Looked at before ec, which would not say why the certificate was refused. OpenSSL also
        // reports X509_V_OK when no certificate was presented, so such failures, like a null ssl,
        // fall through to ec's text.
        if (verify != X509_V_OK) {
            return std::string("certificate verify failed: ") +
                   X509_verify_cert_error_string(verify);
        }
    }
    return describe(ec);
}
