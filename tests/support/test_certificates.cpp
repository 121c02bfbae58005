/*
 * Draws certificates from two separate authorities and hands out client settings whose trust file
 * is that of pki, so wrongCa differs from good in its issuer and expired in its dates.
 */
#include "test_certificates.h"

#include <stdexcept>

#include "tls_server_context.h"

test_certificates::test_certificates() : other("other") {
    good = pki.issueServer();
    wrongCa = other.issueServer();
    test_pki::request old;
    old.commonName = "expired";
    // The same name and address that issueServer gives, so a name check passes and only the dates
    // can fail.
    old.dnsNames = {"gate.test"};
    old.ipAddresses = {"127.0.0.1"};
    old.expired = true;
    expired = pki.issue(old);
    test_pki::request me;
    me.commonName = "client";
    me.client = true;
    client = pki.issue(me);
}

tls_settings test_certificates::settings(const std::string& serverName) const {
    tls_settings s;
    s.enabled = true;
    s.ca_file = pki.caFile();
    s.server_name = serverName;
    return s;
}

std::shared_ptr<boost::asio::ssl::context> test_certificates::serverContext(
    const test_pki::issued& cert, const std::string& clientCa) {
    std::string error;
    auto ctx = tls_server_context::make(cert.cert, cert.key, clientCa, error);
    if (!ctx) throw std::runtime_error("server context: " + error);
    return ctx;
}
