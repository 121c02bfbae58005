#include "dial/dialer.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "closed_port.h"
#include "echo_server.h"
#include "proxy_process.h"
#include "sockopt.h"
#include "log_capture.h"
#include "packet_filter.h"
#include "test_names.h"
#include "test_pki.h"
#include "tls_server_context.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using std::chrono::milliseconds;
using clock_type = std::chrono::steady_clock;

// What one dial came to: the failure text, or the bytes the peer echoed through the
// stream, with the address used and how long the dial took.
struct outcome {
    std::string failure;  // "step=... reason=...", empty on success
    bool timedOut = false;
    std::string echoed;
    tcp::endpoint endpoint;
    milliseconds took{0};
    bool tls = false;
    bool resumed = false;  // the TLS handshake resumed an earlier session
    int keepalive = -1;
};

class DialerTest : public ::testing::Test {
protected:
    DialerTest() : guard(io.get_executor()), thread([this] { io.run(); }) {}
    ~DialerTest() override {
        guard.reset();
        io.stop();
        thread.join();
    }

    // Dials host (or the given addresses) on the I/O thread, then sends "ping"
    // through the stream and reads what comes back.
    outcome dial(const dialer::options& opts, const std::string& host, unsigned short port,
                 const std::vector<tcp::endpoint>& addresses = {}) {
        auto done = std::make_shared<std::promise<outcome>>();
        auto result = done->get_future();
        asio::post(io, [=] {
            auto d = dialer::create(io, opts);
            const auto start = clock_type::now();
            auto handler = [done, start](const dialer::error& err, dial_stream& s,
                                         const tcp::endpoint& used) {
                outcome o;
                o.took = std::chrono::duration_cast<milliseconds>(clock_type::now() - start);
                o.endpoint = used;
                if (err) {
                    o.failure = err.text();
                    o.timedOut = err.timedOut;
                    done->set_value(o);
                    return;
                }
                o.tls = s.isTls();
                o.resumed = o.tls && SSL_session_reused(s.tlsStream().native_handle());
                o.keepalive = sockopt::keepalive(static_cast<int>(s.lowest_layer().native_handle())).enabled;
                auto stream = std::make_shared<dial_stream>(std::move(s));
                auto buf = std::make_shared<std::string>("ping");
                asio::async_write(*stream, asio::buffer(*buf), [=](const boost::system::error_code& ec, std::size_t) mutable {
                    if (ec) {
                        o.failure = "write: " + ec.message();
                        done->set_value(o);
                        return;
                    }
                    asio::async_read(*stream, asio::buffer(&(*buf)[0], buf->size()),
                                     [=](const boost::system::error_code& rec, std::size_t n) mutable {
                                         o.echoed = buf->substr(0, n);
                                         if (rec) o.failure = "read: " + rec.message();
                                         if (rec || !stream->isTls()) {
                                             done->set_value(o);
                                             return;
                                         }
                                         // A clean end, as the client's links make
                                         // one: OpenSSL resumes no session of a
                                         // connection cut without close_notify.
                                         stream->tlsStream().async_shutdown(
                                             [=](const boost::system::error_code&) {
                                                 done->set_value(o);
                                                 (void)stream;
                                             });
                                     });
                });
            };
            if (addresses.empty()) {
                d->dial(host, port, handler);
            } else {
                d->dial(addresses, host, port, handler);
            }
        });
        if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "the dial never completed";
            return outcome();
        }
        return result.get();
    }

    static tcp::endpoint at(const std::string& address, unsigned short port) {
        return tcp::endpoint(asio::ip::make_address(address), port);
    }

    // The addresses the system's resolver gives for name, in its order.
    static std::vector<tcp::endpoint> resolve(const std::string& name) {
        asio::io_context local;
        tcp::resolver r(local);
        boost::system::error_code ec;
        std::vector<tcp::endpoint> out;
        for (const auto& e : r.resolve(name, "1", ec)) out.push_back(e.endpoint());
        return out;
    }
    static bool resolvesTo(const std::string& name, const std::string& address) {
        for (const auto& e : resolve(name)) {
            if (e.address() == asio::ip::make_address(address)) return true;
        }
        return false;
    }

    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard;
    std::thread thread;
};

TEST(DialerOrder, InterleavesFamiliesStartingWithTheFirst) {
    auto e = [](const char* a) { return tcp::endpoint(asio::ip::make_address(a), 1); };
    const std::vector<tcp::endpoint> in = {e("::1"), e("::2"), e("::3"), e("10.0.0.1"),
                                           e("10.0.0.2")};
    EXPECT_EQ(dialer::interleave(in), (std::vector<tcp::endpoint>{e("::1"), e("10.0.0.1"),
                                                                  e("::2"), e("10.0.0.2"),
                                                                  e("::3")}));
    const std::vector<tcp::endpoint> v4first = {e("10.0.0.1"), e("::1"), e("::2")};
    EXPECT_EQ(dialer::interleave(v4first),
              (std::vector<tcp::endpoint>{e("10.0.0.1"), e("::1"), e("::2")}));
}

// "localhost" reaches a peer that listens on only one of the loopback addresses,
// whichever family the resolver lists first; the winner has the link's socket options.
TEST_F(DialerTest, LocalhostReachesAPeerOnEitherLoopbackAddress) {
    for (const char* address : {"::1", "127.0.0.1"}) {
        SCOPED_TRACE(address);
        if (!resolvesTo("localhost", address)) {
            // /etc/hosts without "::1 localhost" (Debian's default has it).
            std::cout << "[ SKIPPED  ] localhost does not resolve to " << address << "\n";
            continue;
        }
        EchoServer peer(address);
        const outcome o = dial(dialer::options(), "localhost", peer.port());
        EXPECT_EQ(o.failure, "");
        EXPECT_EQ(o.echoed, "ping");
        EXPECT_EQ(o.endpoint, at(address, peer.port()));
        EXPECT_EQ(o.keepalive, 1);
    }
}

// Threads of this process now: Asio's resolver thread, once started by a lookup on
// an I/O context, lives as long as that context.
std::size_t threadCount() {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++n;
    }
    return n;
}

// A numeric address, IPv4 or IPv6 with or without brackets, is connected to without a
// lookup: no resolver thread comes into being. A name still goes to the resolver (the
// control that shows the count would see that thread).
TEST_F(DialerTest, NumericAddressesAreConnectedWithoutTheResolver) {
    EchoServer v4("127.0.0.1");
    EchoServer v6("::1");
    const std::size_t before = threadCount();
    const struct {
        const char* host;
        unsigned short port;
        tcp::endpoint expected;
    } cases[] = {
        {"127.0.0.1", v4.port(), at("127.0.0.1", v4.port())},
        {"::1", v6.port(), at("::1", v6.port())},
        {"[::1]", v6.port(), at("::1", v6.port())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_TRUE(dialer::isHost(c.host));
        const outcome o = dial(dialer::options(), c.host, c.port);
        EXPECT_EQ(o.failure, "");
        EXPECT_EQ(o.echoed, "ping");
        EXPECT_EQ(o.endpoint, c.expected);
    }
    EXPECT_EQ(threadCount(), before);
    for (const char* notAHost : {"[127.0.0.1]", "[::1", "[]", "[gate.example]"}) {
        EXPECT_FALSE(dialer::isHost(notAHost)) << notAHost;
    }

    if (!resolvesTo("localhost", "127.0.0.1")) return;
    const outcome named = dial(dialer::options(), "localhost", v4.port());
    EXPECT_EQ(named.echoed, "ping");
    EXPECT_GT(threadCount(), before);
}

// RFC 8305 on the two loopback addresses: an address that refuses passes on at once;
// one that never answers (its segments dropped by nftables) passes on after the
// 250 ms attempt delay, not after the connect deadline.
TEST_F(DialerTest, AnAddressThatFailsOrNeverAnswersGivesWayToTheNext) {
    std::string why;
    const bool filter = packet_filter::available(why);
    for (const bool blackHoled : {false, true}) {
        SCOPED_TRACE(blackHoled ? "black-holed" : "refused");
        if (blackHoled && !filter) {
            std::cout << "[ SKIPPED  ] no nftables: " << why << "\n";
            continue;
        }
        EchoServer peer("127.0.0.1");
        packet_filter drop;
        if (blackHoled) {
            ASSERT_TRUE(drop.dropTo("::1", peer.port(), why)) << why;
        }
        // By name where localhost has both addresses, else the same two addresses as
        // a resolver would give them.
        const bool both = resolvesTo("localhost", "::1") && resolvesTo("localhost", "127.0.0.1") &&
                          resolve("localhost").front().address().is_v6();
        const std::vector<tcp::endpoint> addresses =
            both ? std::vector<tcp::endpoint>()
                 : std::vector<tcp::endpoint>{at("::1", peer.port()), at("127.0.0.1", peer.port())};
        const outcome o = dial(dialer::options(), "localhost", peer.port(), addresses);
        EXPECT_EQ(o.failure, "");
        EXPECT_EQ(o.echoed, "ping");
        EXPECT_EQ(o.endpoint, at("127.0.0.1", peer.port()));
        std::cout << "dial took " << o.took.count() << " ms\n";
        if (blackHoled) {
            EXPECT_GE(o.took.count(), 240);
            // About 300 ms; the bound leaves room for a loaded machine, far below the
            // 10 s the connect deadline would take.
            EXPECT_LT(o.took.count(), 2000);
        }
    }
}

// Each step's failure names the step and the reason, and comes within its deadline.
TEST_F(DialerTest, FailuresNameTheirStep) {
    asio::io_context side;
    // Accepts and never answers: a proxy or TLS peer that hangs.
    tcp::acceptor silent(side, at("127.0.0.1", 0));
    const ClosedPort closed;  // refuses every connect while the test runs
    const unsigned short closedPort = closed.port();
    // The same on ::1: bound, never listening.
    tcp::socket closed6(side);
    closed6.open(tcp::v6());
    closed6.bind(tcp::endpoint(asio::ip::address_v6::loopback(), 0));
    const unsigned short closedPort6 = closed6.local_endpoint().port();
    EchoServer plain("127.0.0.1");

    dialer::options quick;
    quick.limits.proxy = milliseconds(300);
    quick.limits.tls = milliseconds(300);
    dialer::options viaSilentProxy = quick;
    std::string error;
    ASSERT_TRUE(proxy_settings::parse(
        "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()), viaSilentProxy.proxy,
        error));
    dialer::options tlsToSilent = quick;
    tls_settings on;
    on.enabled = true;
    tlsToSilent.tls = tls_client_context::make(on, error);
    dialer::options tlsToPlain = tlsToSilent;
    tlsToPlain.limits.tls = milliseconds(10000);

    const struct {
        const char* name;
        dialer::options opts;
        std::string host;
        unsigned short port;
        std::string expected;
        bool timedOut;
    } cases[] = {
        {"name that does not resolve", dialer::options(), "gate.invalid", 1,
         "step=resolve reason=gate.invalid: ", false},
        {"nothing listening", dialer::options(), "127.0.0.1", closedPort,
         "step=connect reason=127.0.0.1:" + std::to_string(closedPort) + ": Connection refused",
         false},
        {"nothing listening on IPv6", dialer::options(), "::1", closedPort6,
         "step=connect reason=[::1]:" + std::to_string(closedPort6) + ": Connection refused",
         false},
        {"proxy that never answers", viaSilentProxy, "127.0.0.1", plain.port(),
         "step=proxy reason=timed out after 300 ms", true},
        {"TLS peer that never answers", tlsToSilent, "127.0.0.1", silent.local_endpoint().port(),
         "step=tls reason=timed out after 300 ms", true},
        {"TLS to a plain peer", tlsToPlain, "127.0.0.1", plain.port(), "step=tls reason=", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const outcome o = dial(c.opts, c.host, c.port);
        EXPECT_EQ(o.failure.compare(0, c.expected.size(), c.expected), 0) << o.failure;
        EXPECT_EQ(o.timedOut, c.timedOut);
        EXPECT_EQ(o.echoed, "");
    }
}

// The real proxies: each kind with and without credentials, a refused password, a
// target by name and by address, and TLS end to end inside the proxy's tunnel.
class DialerProxyTest : public DialerTest {
protected:
    static void SetUpTestSuite() {
        tinyOpen.reset(new proxy_process(proxy_process::tinyproxy));
        tinyAuth.reset(new proxy_process(proxy_process::tinyproxy, "alice", "s3cret-http"));
        socksOpen.reset(new proxy_process(proxy_process::microsocks));
        socksAuth.reset(new proxy_process(proxy_process::microsocks, "bob", "s3cret-socks"));
    }
    static void TearDownTestSuite() {
        tinyOpen.reset();
        tinyAuth.reset();
        socksOpen.reset();
        socksAuth.reset();
    }
    static std::unique_ptr<proxy_process> tinyOpen, tinyAuth, socksOpen, socksAuth;
};
// A session is resumed only where it was made: the same context (trust and client
// certificate), host, name checked and port. Everywhere else the handshake is full
// and verified, and a server that fails verification is refused, session or not.
TEST_F(DialerTest, ResumesOnlyWhereTheSessionWasMade) {
    test_pki pki;
    test_pki other("other");
    test_pki::request r;
    r.commonName = "relay";
    r.dnsNames = {"relay.test"};
    r.ipAddresses = {"127.0.0.1"};
    const test_pki::issued good = pki.issue(r);
    const test_pki::issued wrongCa = other.issue(r);
    std::string error;
    const auto client = [&](const std::string& ca) {
        tls_settings ts;
        ts.enabled = true;
        ts.ca_file = ca;
        dialer::options opts;
        opts.tls = tls_client_context::make(ts, error);
        return opts;
    };
    const char* const verifyFailed = "step=tls reason=certificate verify failed: ";
    struct Step {
        const char* name;
        const test_pki::issued* serverCert;  // a restarted server with it; null: as before
        const dialer::options* opts;
        std::string host;
        std::string failure;  // prefix; empty: the dial works
        bool resumed;
    };
    const struct {
        const char* name;
        int maxVersion;
    } versions[] = {{"TLS 1.3", TLS1_3_VERSION}, {"TLS 1.2", TLS1_2_VERSION}};
    for (const auto& v : versions) {
        SCOPED_TRACE(v.name);
        const dialer::options trusting = client(pki.caFile());
        const dialer::options otherTrust = client(other.caFile());
        const Step steps[] = {
            {"first connection", &good, &trusting, "127.0.0.1", "", false},
            {"second connection", nullptr, &trusting, "127.0.0.1", "", true},
            {"third connection", nullptr, &trusting, "127.0.0.1", "", true},
            {"same server under a name its certificate lacks", nullptr, &trusting, "localhost",
             std::string(verifyFailed) + "hostname mismatch", false},
            {"a context that does not trust the server", nullptr, &otherTrust, "127.0.0.1",
             std::string(verifyFailed) + "unable to get local issuer certificate", false},
            {"the first context still resumes", nullptr, &trusting, "127.0.0.1", "", true},
            {"server restarted with another CA's certificate", &wrongCa, &trusting, "127.0.0.1",
             std::string(verifyFailed) + "unable to get local issuer certificate", false},
            {"server restarted with a good certificate", &good, &trusting, "127.0.0.1", "", false},
            {"and resumed again", nullptr, &trusting, "127.0.0.1", "", true},
        };
        EchoServer server("127.0.0.1");
        for (const Step& step : steps) {
            SCOPED_TRACE(step.name);
            if (step.serverCert) {
                auto ctx = tls_server_context::make(step.serverCert->cert, step.serverCert->key,
                                                    "", error);
                ASSERT_TRUE(ctx) << error;
                SSL_CTX_set_max_proto_version(ctx->native_handle(), v.maxVersion);
                server.setTls(ctx);
            }
            const outcome o = dial(*step.opts, step.host, server.port());
            if (step.failure.empty()) {
                EXPECT_EQ(o.failure, "");
                EXPECT_EQ(o.echoed, "ping");
            } else {
                EXPECT_EQ(o.failure.compare(0, step.failure.size(), step.failure), 0) << o.failure;
            }
            EXPECT_EQ(o.resumed, step.resumed);
        }
        // Only the address that verified has sessions kept.
        EXPECT_EQ(trusting.tls->sessions().endpointCount(), 1u);
    }
}

std::unique_ptr<proxy_process> DialerProxyTest::tinyOpen;
std::unique_ptr<proxy_process> DialerProxyTest::tinyAuth;
std::unique_ptr<proxy_process> DialerProxyTest::socksOpen;
std::unique_ptr<proxy_process> DialerProxyTest::socksAuth;

TEST_F(DialerProxyTest, TunnelsThroughEachProxy) {
    test_pki pki;
    test_pki::request r;
    r.commonName = "localhost";
    r.dnsNames = {"localhost"};
    r.ipAddresses = {"127.0.0.1", "::1"};
    const test_pki::issued cert = pki.issue(r);
    std::string error;
    // Targets by address go to 127.0.0.1; by name, to localhost's first address
    // (a SOCKS proxy connects to that one only).
    const std::string local = resolve("localhost").front().address().to_string();
    EchoServer plain("127.0.0.1");
    EchoServer named(local);
    EchoServer secure(local, tls_server_context::make(cert.cert, cert.key, "", error));
    tls_settings ts;
    ts.enabled = true;
    ts.ca_file = pki.caFile();
    const auto tls = tls_client_context::make(ts, error);
    const auto url = [](const char* scheme, const std::string& credentials,
                        const proxy_process& p) {
        return std::string(scheme) + "://" + credentials + "127.0.0.1:" + std::to_string(p.port());
    };

    const struct {
        const char* name;
        std::string proxy;
        std::string host;
        bool useTls;
        std::string expected;  // failure prefix, empty for a working tunnel
    } cases[] = {
        {"http", url("http", "", *tinyOpen), "127.0.0.1", false, ""},
        {"http by name", url("http", "", *tinyOpen), "localhost", false, ""},
        {"http with password", url("http", "alice:s3cret-http@", *tinyAuth), "127.0.0.1", false, ""},
        // tinyproxy answers a wrong password with 401, a missing one with 407.
        {"http refused password", url("http", "alice:wrong-http@", *tinyAuth), "127.0.0.1", false,
         "step=proxy reason=proxy answered 401"},
        {"http without password", url("http", "", *tinyAuth), "127.0.0.1", false,
         "step=proxy reason=proxy answered 407"},
        {"http, TLS inside", url("http", "alice:s3cret-http@", *tinyAuth), "localhost", true, ""},
        {"socks5", url("socks5", "", *socksOpen), "127.0.0.1", false, ""},
        {"socks5 resolves here", url("socks5", "", *socksOpen), "localhost", false, ""},
        {"socks5h", url("socks5h", "", *socksOpen), "localhost", false, ""},
        {"socks5 with password", url("socks5", "bob:s3cret-socks@", *socksAuth), "127.0.0.1",
         false, ""},
        {"socks5 refused password", url("socks5", "bob:wrong-socks@", *socksAuth), "127.0.0.1",
         false, "step=proxy reason=proxy refused the user name or password"},
        {"socks5 without password", url("socks5", "", *socksAuth), "127.0.0.1", false,
         "step=proxy reason=proxy wants authentication"},
        {"socks5h, TLS inside", url("socks5h", "bob:s3cret-socks@", *socksAuth), "localhost", true,
         ""},
    };
    LogCapture log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dialer::options opts;
        ASSERT_TRUE(proxy_settings::parse(c.proxy, opts.proxy, error)) << error;
        if (c.useTls) opts.tls = tls;
        const unsigned short port =
            c.useTls ? secure.port() : c.host == "localhost" ? named.port() : plain.port();
        const outcome o = dial(opts, c.host, port);
        if (c.expected.empty()) {
            EXPECT_EQ(o.failure, "");
            EXPECT_EQ(o.echoed, "ping");
            EXPECT_EQ(o.tls, c.useTls);
        } else {
            EXPECT_EQ(o.failure.compare(0, c.expected.size(), c.expected), 0) << o.failure;
            EXPECT_EQ(o.failure.find("wrong"), std::string::npos) << o.failure;
        }
        // The tunnel went to the proxy, never around it.
        EXPECT_EQ(o.endpoint.port(), opts.proxy.port);
    }
    EXPECT_EQ(log.count("s3cret"), 0u);
    EXPECT_EQ(log.count("wrong-"), 0u);
}

// A name with two addresses whose first never answers (its segments dropped): the
// second attempt wins after the attempt delay while the first is still pending, and
// the dial goes on to a proxy or TLS step with the winner alone. Whatever the loser
// completes later changes nothing. Plain socks5 takes the same road through the
// proxy: each target address through a proxy connection of its own, in the same order
// and with the same delay as directly.
TEST_F(DialerProxyTest, TheRaceEndsWithTheFirstAttemptThatWins) {
    std::string why;
    if (!test_names::available(why) || !packet_filter::available(why)) {
        GTEST_SKIP() << why;
    }
    const std::string name = test_names::v6First;  // ::1 first, then 127.0.0.1
    test_pki pki;
    test_pki::request r;
    r.commonName = "peer";
    r.dnsNames = {name};
    r.ipAddresses = {"127.0.0.1"};
    const test_pki::issued cert = pki.issue(r);
    std::string error;
    EchoServer secure("127.0.0.1", tls_server_context::make(cert.cert, cert.key, "", error));
    EchoServer plain("127.0.0.1");
    EchoServer refusingFirst("127.0.0.1");  // ::1 at its port refuses, nothing dropped
    packet_filter drop;
    for (unsigned short port : {secure.port(), plain.port(), tinyOpen->port(), socksOpen->port()}) {
        ASSERT_TRUE(drop.dropTo("::1", port, why)) << why;
    }
    tls_settings ts;
    ts.enabled = true;
    ts.ca_file = pki.caFile();
    const auto tls = tls_client_context::make(ts, error);
    const auto via = [](const char* scheme, const std::string& host, const proxy_process& p) {
        return std::string(scheme) + "://" + host + ":" + std::to_string(p.port());
    };

    const struct {
        const char* name;
        std::string proxy;  // empty: directly
        bool useTls;
        std::string host;
        const EchoServer* peer;
        bool waitsOutTheDelay;  // the first address never answers
    } cases[] = {
        {"TLS to the name", "", true, name, &secure, true},
        {"HTTP proxy by the name, TLS inside", via("http", name, *tinyOpen), true, "127.0.0.1",
         &secure, true},
        {"socks5h proxy by the name", via("socks5h", name, *socksOpen), false, "127.0.0.1", &plain,
         true},
        {"socks5 to the name, TLS inside", via("socks5", "127.0.0.1", *socksOpen), true, name,
         &secure, true},
        {"socks5 to the name, first address refuses", via("socks5", "127.0.0.1", *socksOpen), false,
         name, &refusingFirst, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dialer::options opts;
        if (!c.proxy.empty()) {
            ASSERT_TRUE(proxy_settings::parse(c.proxy, opts.proxy, error)) << error;
        }
        if (c.useTls) opts.tls = tls;
        const int acceptedBefore = c.peer->accepted();
        const outcome o = dial(opts, c.host, c.peer->port());
        EXPECT_EQ(o.failure, "");
        EXPECT_EQ(o.echoed, "ping");
        EXPECT_EQ(o.tls, c.useTls);
        EXPECT_EQ(o.endpoint,
                  at("127.0.0.1", c.proxy.empty() ? c.peer->port() : opts.proxy.port));
        std::cout << c.name << ": dial took " << o.took.count() << " ms\n";
        if (c.waitsOutTheDelay) {
            EXPECT_GE(o.took.count(), 240);
        }
        // One connection reached the peer: no attempt went on after the win.
        EXPECT_EQ(c.peer->accepted() - acceptedBefore, 1);
    }
}

}  // namespace
