/*
 * Builds a server-side TLS context step by step: protocol limits, certificate chain, private key,
 * session id context and, when a client CA is named, client verification. A checked step that
 * fails fills error and returns null, which drops the half-built context; on success error is left
 * as the caller passed it.
 */
#include "tls_server_context.h"

#include <openssl/ssl.h>

namespace asio = boost::asio;

std::shared_ptr<asio::ssl::context> tls_server_context::make(const std::string& certFile,
                                                             const std::string& keyFile,
                                                             const std::string& clientCaFile,
                                                             std::string& error) {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    boost::system::error_code ec;
    ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_compression |
                         asio::ssl::context::single_dh_use,
                     ec);
    if (SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION) != 1) {
        error = "TLS 1.2 cannot be set as the lowest version";
        return nullptr;
    }
    ctx->use_certificate_chain_file(certFile, ec);
    if (ec) {
        error = "certificate " + certFile + " cannot be used: " + ec.message();
        return nullptr;
    }
    ctx->use_private_key_file(keyFile, asio::ssl::context::pem, ec);
    // The key is compared with the certificate loaded above, so that must come first. A mismatch
    // leaves ec clear, and the message then ends without a reason.
    if (ec || SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
        error = "key " + keyFile + " cannot be used with " + certFile +
                (ec ? ": " + ec.message() : std::string());
        return nullptr;
    }
    // Sessions are resumed (TLS 1.2 from the server's store or a ticket, TLS 1.3 by
    // ticket); OpenSSL refuses a TLS 1.2 resumption outright when client certificates
    // are verified and no session context is set.
    static const unsigned char sessionContext[] = "devkit";
    SSL_CTX_set_session_id_context(ctx->native_handle(), sessionContext,
                                   sizeof(sessionContext) - 1);
    if (!clientCaFile.empty()) {
        ctx->load_verify_file(clientCaFile, ec);
        if (ec) {
            error = "client CA " + clientCaFile + " cannot be used: " + ec.message();
            return nullptr;
        }
        STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(clientCaFile.c_str());
        // The verify file only says whom to trust; this list is what the server names when it asks
        // for a certificate. The context takes ownership of names.
        if (names) SSL_CTX_set_client_CA_list(ctx->native_handle(), names);
        // With verify_peer alone, a client that sends no certificate would still be accepted.
        ctx->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert, ec);
    }
    return ctx;
}
