#include "tls_client_context.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <ctime>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "test_certificates.h"
#include "wait_until.h"
#include "tls_server_context.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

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
    std::string prepareError;
    std::string failure;  // empty when bytes went both ways
    bool resumed = false;
};

// The port the sessions of attempt() are kept under: each attempt's server has a
// port of its own, and the sessions are to meet the next one.
const unsigned short kSessionPort = 4433;

// One loopback TLS connection: the server (on its own thread, blocking calls)
// answers "ping" with "pong"; the client uses the context under test, with resume
// offering and keeping its sessions.
std::pair<ClientSide, ServerSide> attempt(const tls_client_context& tls,
                                          asio::ssl::context& serverCtx,
                                          const std::string& peerAddress = "127.0.0.1",
                                          bool resume = false,
                                          const std::function<void()>& afterHandshake = {}) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    std::promise<ServerSide> served;
    std::thread server([&] {
        ServerSide s;
        asio::io_context sio;
        tcp::socket sock(sio);
        boost::system::error_code ec;
        acceptor.accept(sock, ec);
        asio::ssl::stream<tcp::socket&> stream(sock, serverCtx);
        stream.handshake(asio::ssl::stream_base::server, ec);
        if (!ec) {
            s.handshook = true;
            const char* name =
                SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
            s.sni = name ? name : "";
            X509* peer = SSL_get1_peer_certificate(stream.native_handle());
            s.clientCertificate = peer != nullptr;
            X509_free(peer);
            char buf[4];
            asio::read(stream, asio::buffer(buf), ec);
            if (!ec) asio::write(stream, asio::buffer("pong", 4), ec);
        }
        sock.close(ec);
        served.set_value(s);
    });

    ClientSide c;
    tcp::socket sock(io);
    sock.connect(acceptor.local_endpoint());
    asio::ssl::stream<tcp::socket&> stream(sock, tls.context());
    if (!tls.prepare(stream, peerAddress, c.prepareError)) {
        c.failure = "prepare";
    } else {
        if (resume) tls.resume(stream, peerAddress, kSessionPort);
        boost::system::error_code ec;
        stream.handshake(asio::ssl::stream_base::client, ec);
        c.resumed = !ec && SSL_session_reused(stream.native_handle()) == 1;
        if (!ec && afterHandshake) afterHandshake();
        char buf[4] = {};
        if (!ec) asio::write(stream, asio::buffer("ping", 4), ec);
        if (!ec) asio::read(stream, asio::buffer(buf), ec);
        if (ec) {
            c.failure = tls_client_context::failureReason(stream, ec);
        } else {
            // A clean end, or OpenSSL will not resume a TLS 1.2 session again.
            stream.shutdown(ec);
        }
    }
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

// The check before a start or a reload loads the files as make() does and names the
// same fault, with the setting it lies in.
TEST_F(TlsClientContext, UnusableSettingsSayWhichFileAndWhy) {
    const std::string empty = pki.directory() + "/empty.pem";
    std::ofstream(empty).flush();
    const struct {
        const char* name;
        std::string ca, cert, key;
        const char* mentions;
        const char* setting;
    } cases[] = {
        {"missing CA file", "/nonexistent/ca.pem", "", "", "ca_file /nonexistent/ca.pem",
         "ca_file"},
        {"empty CA file", empty, "", "", "ca_file ", "ca_file"},
        {"CA file that is a key", expired.key, "", "", "ca_file ", "ca_file"},
        {"certificate without key", "", client.cert, "", "give both or neither", ""},
        {"key without certificate", "", "", client.key, "give both or neither", ""},
        {"missing certificate", "", "/nonexistent/c.pem", client.key, "cert_file /nonexistent",
         "cert_file"},
        {"a key for a certificate", "", client.key, client.key, "cert_file ", "cert_file"},
        {"a certificate for a key", "", client.cert, client.cert, "key_file ", "key_file"},
        {"key of another certificate", "", client.cert, good.key, "mismatch", "key_file"},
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
        EXPECT_EQ(tls->error(), error);
        EXPECT_NE(error.find(c.mentions), std::string::npos) << error;
        const tls_client_context::problem p = tls_client_context::check(s);
        EXPECT_EQ(p.setting, c.setting);
        EXPECT_NE(error.find(p.reason), std::string::npos) << p.reason;
        EXPECT_FALSE(p.none());
    }
    tls_settings sound = settings("gate.test");
    sound.cert_file = client.cert;
    sound.key_file = client.key;
    EXPECT_TRUE(tls_client_context::check(sound).none());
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

// A session is offered only while the chain it was verified with is valid: once the
// relay's certificate has expired, the next connection checks it again (and refuses).
TEST_F(TlsClientContext, NoResumptionPastTheVerifiedCertificatesEnd) {
    struct Link {
        const char* name;
        int version;
        std::shared_ptr<asio::ssl::context> server;
        std::shared_ptr<const tls_client_context> tls;
    };
    Link links[] = {{"TLS 1.3", TLS1_3_VERSION, nullptr, nullptr},
                    {"TLS 1.2", TLS1_2_VERSION, nullptr, nullptr}};
    test_pki::request r;
    r.commonName = "brief";
    r.dnsNames = {"gate.test"};
    r.validFor = 3;
    const std::time_t ends = std::time(nullptr) + r.validFor;
    const test_pki::issued brief = pki.issue(r);
    for (Link& l : links) {
        SCOPED_TRACE(l.name);
        l.server = serverContext(brief);
        SSL_CTX_set_max_proto_version(l.server->native_handle(), l.version);
        std::string error;
        l.tls = tls_client_context::make(settings("gate.test"), error);
        ASSERT_TRUE(l.tls->usable()) << error;
        ClientSide c = attempt(*l.tls, *l.server, "127.0.0.1", true).first;
        ASSERT_EQ(c.failure, "");
        EXPECT_FALSE(c.resumed);
        c = attempt(*l.tls, *l.server, "127.0.0.1", true).first;
        ASSERT_EQ(c.failure, "");
        ASSERT_TRUE(c.resumed) << "no session to outlive its certificate";
    }
    // The second of notAfter may begin a second after ends was taken.
    ASSERT_TRUE(waitUntil([&] { return std::time(nullptr) > ends + 1; }, 10s));
    for (Link& l : links) {
        SCOPED_TRACE(l.name);
        const ClientSide c = attempt(*l.tls, *l.server, "127.0.0.1", true).first;
        EXPECT_FALSE(c.resumed);
        EXPECT_EQ(c.failure, "certificate verify failed: certificate has expired");
        EXPECT_EQ(l.tls->sessions().sessionCount(), 0u);
    }
}

// Resumption after resumption rests on the first full handshake: once the bound
// after it has passed (a day in the product, an hour here, within the life of the
// test's authority), the peer's certificate is looked at again, and a certificate the
// same server has put in meanwhile (its tickets still good) is seen, refused, and
// every session dropped.
TEST_F(TlsClientContext, AFullHandshakeAtLeastOnceInTheBound) {
    const std::time_t minute = 60;
    for (const int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
        SCOPED_TRACE(version == TLS1_3_VERSION ? "TLS 1.3" : "TLS 1.2");
        const std::time_t start = std::time(nullptr);
        std::time_t now = start;
        tls_session_cache::limits bounds;
        bounds.fullHandshakeEvery = 60 * minute;
        bounds.clock = [&now] { return now; };
        std::string error;
        auto tls = tls_client_context::make(settings("gate.test"), error, bounds);
        ASSERT_TRUE(tls->usable()) << error;
        // One server all along: the tickets it issued stay good for it.
        auto server = serverContext(good);
        SSL_CTX_set_max_proto_version(server->native_handle(), version);
        const struct {
            const char* name;
            std::time_t at;  // after start
            bool swapToOtherCa;  // only under TLS 1.3: OpenSSL's TLS 1.2 server then
                                 // makes a full handshake of its own accord
            bool resumed;
            const char* failure;
        } steps[] = {
            {"full handshake", 0, false, false, ""},
            {"resumed", 30 * minute, false, true, ""},
            {"resumed from a resumption", 59 * minute, false, true, ""},
            {"the bound after the full handshake", 60 * minute, false, false, ""},
            {"resumed on the new one", 61 * minute, false, true, ""},
            {"another CA's certificate, not looked at", 62 * minute, true, true, ""},
            {"the bound later, looked at", 120 * minute, false, false,
             "certificate verify failed: unable to get local issuer certificate"},
        };
        for (const auto& step : steps) {
            if (version != TLS1_3_VERSION && step.at > 61 * minute) break;
            SCOPED_TRACE(step.name);
            now = start + step.at;
            if (step.swapToOtherCa) {
                ASSERT_EQ(SSL_CTX_use_certificate_chain_file(server->native_handle(),
                                                             wrongCa.cert.c_str()), 1);
                ASSERT_EQ(SSL_CTX_use_PrivateKey_file(server->native_handle(),
                                                      wrongCa.key.c_str(), SSL_FILETYPE_PEM), 1);
            }
            const ClientSide c = attempt(*tls, *server, "127.0.0.1", true).first;
            EXPECT_EQ(c.failure, step.failure);
            EXPECT_EQ(c.resumed, step.resumed);
        }
        if (version == TLS1_3_VERSION) {
            EXPECT_EQ(tls->sessions().sessionCount(), 0u);
        }
    }
}

// Under TLS 1.3 a peer refuses a client certificate only after the client's side of
// the handshake is done: the alert that comes with the first read drops the
// sessions kept for it, as a failed verification does.
TEST_F(TlsClientContext, RefusedClientCertificateDropsTheSessions) {
    tls_settings s = settings("gate.test");
    s.cert_file = client.cert;
    s.key_file = client.key;
    std::string error;
    auto tls = tls_client_context::make(s, error);
    ASSERT_TRUE(tls->usable()) << error;
    auto accepting = serverContext(good, pki.caFile());
    ClientSide c = attempt(*tls, *accepting, "127.0.0.1", true).first;
    ASSERT_EQ(c.failure, "");
    c = attempt(*tls, *accepting, "127.0.0.1", true).first;
    ASSERT_EQ(c.failure, "");
    ASSERT_TRUE(c.resumed);
    ASSERT_GE(tls->sessions().sessionCount(), 2u) << "a session left to drop";

    // The relay now trusts another authority for its clients (and has new ticket keys).
    auto refusing = serverContext(good, other.caFile());
    const auto refused = attempt(*tls, *refusing, "127.0.0.1", true);
    EXPECT_FALSE(refused.second.handshook);
    EXPECT_NE(refused.first.failure, "");
    EXPECT_EQ(tls->sessions().sessionCount(), 0u);
}

// A connection under way when its peer's sessions are dropped (another connection's
// handshake failed) keeps nothing it receives afterwards: its TLS 1.3 ticket, which
// comes after the handshake, would bring them back.
TEST_F(TlsClientContext, AConnectionUnderWayKeepsNothingOfAForgottenPeer) {
    std::string error;
    auto tls = tls_client_context::make(settings("gate.test"), error);
    ASSERT_TRUE(tls->usable()) << error;
    auto server = serverContext(good);
    ASSERT_EQ(attempt(*tls, *server, "127.0.0.1", true).first.failure, "");
    ASSERT_GE(tls->sessions().sessionCount(), 1u);

    const ClientSide c = attempt(*tls, *server, "127.0.0.1", true, [&] {
                             tls->forgetSessions("127.0.0.1", kSessionPort);
                         }).first;
    EXPECT_EQ(c.failure, "");
    EXPECT_TRUE(c.resumed);
    EXPECT_EQ(tls->sessions().sessionCount(), 0u);

    // Connections begun after it keep their sessions again.
    const ClientSide next = attempt(*tls, *server, "127.0.0.1", true).first;
    EXPECT_EQ(next.failure, "");
    EXPECT_FALSE(next.resumed);
    EXPECT_GE(tls->sessions().sessionCount(), 1u);
}

}  // namespace
