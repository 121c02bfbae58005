/*
 * Runs real TLS connections over loopback to test which servers a tls_client_context accepts, what
 * it reports when it refuses, and how it treats client certificates and old protocol versions.
 * Each case builds settings from the fixture's certificates, makes a client context and a server
 * context, and passes both to attempt(). That function plays both ends and returns what each side
 * saw, because a failure can show on one side later than on the other. Settings that cannot be
 * used are checked on the context alone, without a connection.
 */
#include "tls_client_context.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <string>
#include <thread>

#include "test_certificates.h"
#include "tls_server_context.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// What the server side of one TLS attempt saw.
struct ServerSide {
    // True once the server's handshake ended without error; the other two fields are filled in
    // only then.
    bool handshook = false;
    std::string sni;  // the name the client sent, empty for none
    bool clientCertificate = false;
};

// What the client side of one attempt saw: the handshake and one exchange of bytes
// (with TLS 1.3 a refused client certificate shows only when reading).
struct ClientSide {
    // Filled by prepare(); in that case failure holds just the word "prepare" and no handshake is
    // tried.
    std::string prepareError;
    std::string failure;  // empty when bytes went both ways
};

// One loopback TLS connection: the server (on its own thread, blocking calls)
// answers "ping" with "pong"; the client uses the context under test.
std::pair<ClientSide, ServerSide> attempt(const tls_client_context& tls,
                                          asio::ssl::context& serverCtx,
                                          const std::string& peerAddress = "127.0.0.1") {
    asio::io_context io;
    // Already listening before the thread starts, so the client's connect cannot come too early.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    std::promise<ServerSide> served;
    // The thread uses locals of this function by reference, so it has to be joined before the
    // function returns.
    std::thread server([&] {
        ServerSide s;
        asio::io_context sio;
        tcp::socket sock(sio);
        boost::system::error_code ec;
        // All I/O in this thread reports through ec: an exception leaving a thread would end the
        // whole test program, and a failed handshake is an expected outcome here.
        acceptor.accept(sock, ec);
        // The stream only refers to the socket, so the socket is declared first and lives longer.
        asio::ssl::stream<tcp::socket&> stream(sock, serverCtx);
        stream.handshake(asio::ssl::stream_base::server, ec);
        if (!ec) {
            s.handshook = true;
            const char* name =
                SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
            s.sni = name ? name : "";
            // This call hands over a reference of its own, which X509_free() gives back; freeing
            // null is allowed.
            X509* peer = SSL_get1_peer_certificate(stream.native_handle());
            s.clientCertificate = peer != nullptr;
            X509_free(peer);
            char buf[4];
            asio::read(stream, asio::buffer(buf), ec);
            if (!ec) asio::write(stream, asio::buffer("pong", 4), ec);
        }
        // Closing also ends a read the client may still be blocked in when the handshake failed
        // here.
        sock.close(ec);
        served.set_value(s);
    });

    ClientSide c;
    tcp::socket sock(io);
    sock.connect(acceptor.local_endpoint());
    asio::ssl::stream<tcp::socket&> stream(sock, tls.context());
    // Has to come before the handshake, since the expected name and the name to send must be known
    // by then. The address takes the name's place when the settings give none.
    if (!tls.prepare(stream, peerAddress, c.prepareError)) {
        c.failure = "prepare";
    } else {
        boost::system::error_code ec;
        stream.handshake(asio::ssl::stream_base::client, ec);
        char buf[4] = {};
        if (!ec) asio::write(stream, asio::buffer("ping", 4), ec);
        // Reading is part of the verdict: under TLS 1.3 the client's handshake can succeed before
        // the server has judged the client's certificate.
        if (!ec) asio::read(stream, asio::buffer(buf), ec);
        if (ec) c.failure = tls_client_context::failureReason(stream, ec);
    }
    // Closed before the join: after a failed prepare() the server is still waiting for a
    // handshake, and only the end of the connection releases it.
    sock.close();
    server.join();
    return {c, served.get_future().get()};
}

// The certificates every case draws on: ours, another CA's, an expired one, a client's.
class TlsClientContext : public ::testing::Test, public test_certificates {};

TEST_F(TlsClientContext, VerifiesTheServerByNameOrAddressAndRefusesTheRest) {
    const struct {
        const char* name;
        const test_pki::issued* server;
        std::string serverName;  // empty: the address connected to
        bool useSystemStore;
        const char* failure;  // empty: bytes go both ways
        // Null means not checked, used where the handshake fails. Empty means that no name may be
        // sent, which also holds for an address given as the name, since SNI carries host names
        // only.
        const char* sni;
    } cases[] = {
        {"name", &good, "gate.test", false, "", "gate.test"},
        {"address, no SNI", &good, "", false, "", ""},
        {"address given as the name", &good, "127.0.0.1", false, "", ""},
        {"wrong CA", &wrongCa, "gate.test", false,
         "certificate verify failed: unable to get local issuer certificate", nullptr},
        {"no CA file: the system store, which does not know ours", &good, "gate.test", true,
         "certificate verify failed: unable to get local issuer certificate", nullptr},
        {"wrong name", &good, "other.test", false, "certificate verify failed: hostname mismatch",
         nullptr},
        {"partial wildcard name", &good, "gate.test.evil", false,
         "certificate verify failed: hostname mismatch", nullptr},
        {"wrong address", &good, "127.0.0.2", false,
         "certificate verify failed: IP address mismatch", nullptr},
        {"expired", &expired, "gate.test", false,
         "certificate verify failed: certificate has expired", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tls_settings s = settings(c.serverName);
        // With no CA file the context falls back to the system's store instead of failing to
        // build.
        if (c.useSystemStore) s.ca_file.clear();
        std::string error;
        auto tls = tls_client_context::make(s, error);
        // make() returns an object even when the settings are bad, so usable() decides, not a null
        // check.
        ASSERT_TRUE(tls->usable()) << error;
        auto server = serverContext(*c.server);
        const auto result = attempt(*tls, *server);
        EXPECT_EQ(result.first.failure, c.failure);
        if (c.sni) {
            EXPECT_TRUE(result.second.handshook);
            EXPECT_EQ(result.second.sni, c.sni);
        }
    }
}

TEST_F(TlsClientContext, ClientCertificateForAPeerThatDemandsOne) {
    // The second argument makes this server demand a client certificate issued by that CA.
    auto server = serverContext(good, pki.caFile());
    const struct {
        const char* name;
        bool withCertificate;
        bool passes;
    } cases[] = {{"with", true, true}, {"without", false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tls_settings s = settings("gate.test");
        if (c.withCertificate) {
            s.cert_file = client.cert;
            s.key_file = client.key;
        }
        std::string error;
        auto tls = tls_client_context::make(s, error);
        ASSERT_TRUE(tls->usable()) << error;
        const auto result = attempt(*tls, *server);
        EXPECT_EQ(result.first.failure.empty(), c.passes) << result.first.failure;
        // Without a certificate the server's handshake fails, so the field keeps its initial
        // false.
        EXPECT_EQ(result.second.clientCertificate, c.withCertificate);
    }
}

TEST_F(TlsClientContext, UnusableSettingsSayWhichFileAndWhy) {
    const struct {
        const char* name;
        // An empty ca keeps the fixture's CA file, so that the certificate or key alone is at
        // fault; empty cert and key are passed on as they are.
        std::string ca, cert, key;
        const char* mentions;
    } cases[] = {
        {"missing CA file", "/nonexistent/ca.pem", "", "", "ca_file /nonexistent/ca.pem"},
        {"CA file that is a key", expired.key, "", "", "ca_file "},
        {"certificate without key", "", client.cert, "", "give both or neither"},
        {"key without certificate", "", "", client.key, "give both or neither"},
        {"missing certificate", "", "/nonexistent/c.pem", client.key, "cert_file /nonexistent"},
        {"key of another certificate", "", client.cert, good.key, "mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tls_settings s = settings("gate.test");
        if (!c.ca.empty()) s.ca_file = c.ca;
        s.cert_file = c.cert;
        s.key_file = c.key;
        std::string error;
        auto tls = tls_client_context::make(s, error);
        EXPECT_FALSE(tls->usable());
        // The reason is available in two places, the out parameter and the object itself, and they
        // must agree.
        EXPECT_EQ(tls->error(), error);
        // Only a part is compared, because the rest of the message may be OpenSSL's wording.
        EXPECT_NE(error.find(c.mentions), std::string::npos) << error;
    }
}

TEST_F(TlsClientContext, OlderProtocolsThanTls12AreRefused) {
    auto server = serverContext(good);
    // Limits the server to TLS 1.0 and 1.1, so there is no newer version the two could agree on.
    SSL_CTX_set_min_proto_version(server->native_handle(), TLS1_VERSION);
    SSL_CTX_set_max_proto_version(server->native_handle(), TLS1_1_VERSION);
    // OpenSSL's default security level refuses TLS 1.1 on its own, on either side:
    // both are lowered, so that only the client's lowest version can refuse it.
    SSL_CTX_set_security_level(server->native_handle(), 0);
    std::string error;
    auto tls = tls_client_context::make(settings("gate.test"), error);
    // Set after make(), directly on the finished context, and before attempt() creates a stream
    // from it, because a stream copies these values when it is created.
    SSL_CTX_set_security_level(tls->context().native_handle(), 0);
    const auto result = attempt(*tls, *server);
    EXPECT_FALSE(result.first.failure.empty());
    // Both ends are checked: the client reports a failure and the server never finished its
    // handshake.
    EXPECT_FALSE(result.second.handshook);

    // The control: the same client with TLS 1.0 allowed again does connect, so the
    // refusal above is the client's lowest version and nothing else.
    auto lowered = tls_client_context::make(settings("gate.test"), error);
    SSL_CTX_set_security_level(lowered->context().native_handle(), 0);
    // The only difference from the refused client. Both ends now allow TLS 1.0 and 1.1, so the
    // same server completes the handshake.
    SSL_CTX_set_min_proto_version(lowered->context().native_handle(), TLS1_VERSION);
    EXPECT_TRUE(attempt(*lowered, *server).second.handshook);
}

}  // namespace
