#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "test_pki.h"
#include "tls/tls_settings.h"

// The certificates a TLS link's tests draw on: a server certificate for 127.0.0.1 and
// "gate.test" from this authority, the same from another authority, an expired one,
// and a client certificate; with the client's settings and the server's context.
//
// Threading: one thread at a time.
class test_certificates {
public:
    test_certificates();

    // TLS on, this authority trusted, serverName checked (empty: the address).
    tls_settings settings(const std::string& serverName) const;
    // A server context with cert, asking for a client certificate from clientCa if given.
    static std::shared_ptr<boost::asio::ssl::context> serverContext(
        const test_pki::issued& cert, const std::string& clientCa = "");

    test_pki pki;
    test_pki other;
    test_pki::issued good, wrongCa, expired, client;
};
