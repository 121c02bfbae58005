#pragma once

#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>

// The server side of TLS for the development peers (devgate, devrelay, test peers):
// TLS 1.2 or later with the given certificate chain and key. With a client CA file
// the peer demands a client certificate signed by it (mutual TLS).
//
// Threading: make() on one thread; the context is then shared read-only.
class tls_server_context {
public:
    // Null, with a reason naming the file, when a file cannot be used.
    static std::shared_ptr<boost::asio::ssl::context> make(const std::string& certFile,
                                                           const std::string& keyFile,
                                                           const std::string& clientCaFile,
                                                           std::string& error);
};
