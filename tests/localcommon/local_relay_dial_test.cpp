#include "tunnel/local_relay_connection.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "stats/client_stats.h"
#include "proxy_process.h"
#include "localcommon/relay_test_support.h"
#include "pump/relay_move_cache.h"
#include "packet_filter.h"
#include "relay_peer.h"
#include "test_names.h"
#include "test_pki.h"
#include "tls/tls_client_context.h"
#include "tls_server_context.h"

// The relay side's road to the relay: a relay given by name (resolved at most once
// per 30 s, and again after a failed connect), and the relay_proxy setting, through
// real tinyproxy and microsocks processes.

namespace {

using devkit::relay_peer;
using devkit::relay_step;
using std::chrono::milliseconds;

client_stats::Snapshot figures() { return Singleton<client_stats>::instance().snapshot(); }
std::uint64_t connectFailures(const client_stats::Snapshot& s) {
    return s.handshakeFailures[static_cast<std::size_t>(client_stats::HandshakeFailure::connect)];
}
std::uint64_t tlsFailures(const client_stats::Snapshot& s) {
    return s.handshakeFailures[static_cast<std::size_t>(client_stats::HandshakeFailure::tls)];
}

class RelayDial : public relaytest::TunnelFixture {
protected:
    void TearDown() override {
        TunnelFixture::TearDown();
        mgr().useProxy(proxy_settings());
        mgr().useTls(nullptr);
        mgr().useRelayAllow(endpoint_allow_list());
        mgr().relayNames().forget("localhost", relay.port());
    }

    // A tunnel whose bytes come back from the relay peer's echo.
    // size bytes there and back (a tunnel's first small moves are copied; only bulk
    // splices).
    void tunnelEchoes(int port, unsigned n, const std::string& relayHost, relay_peer& peer,
                      std::size_t size = 11) {
        peer.setScript({relay_step::Send(relay_peer::answer('b', relaytest::flagFor(n))),
                        relay_step::Echo()});
        Tunnel t = open(port, relaytest::flagFor(n), relayHost, peer.port());
        const std::string data = relay_peer::pattern(0, size);
        ASSERT_TRUE(t.client->send(data));
        EXPECT_TRUE(t.client->read(size, milliseconds(10000)) == data);
        t.client->close();
    }

    static void useRelayAllow(const std::string& text) {
        endpoint_allow_list allow;
        std::string error;
        ASSERT_TRUE(endpoint_allow_list::parse(text, allow, error)) << error;
        mgr().useRelayAllow(allow);
    }
    // A local program's tunnel to relayHost:relayPort that the client refuses: the
    // program is closed without a byte.
    void refusedTunnel(int port, unsigned n, const std::string& relayHost, int relayPort) {
        Tunnel t = open(port, relaytest::flagFor(n), relayHost, relayPort);
        std::string rest;
        EXPECT_TRUE(t.client->readToEof(rest, milliseconds(10000))) << "local program not closed";
        EXPECT_TRUE(rest.empty());
    }

    static void useProxy(const std::string& url) {
        proxy_settings p;
        std::string error;
        ASSERT_TRUE(proxy_settings::parse(url, p, error)) << error;
        mgr().useProxy(p);
    }
};

// Tunnels to a relay by name share one lookup; a failed connect makes the next
// tunnel look again. The plain data phase still splices (the dialer hands over the
// socket itself).
TEST_F(RelayDial, RelayNameIsResolvedOnceForManyTunnelsAndAgainAfterAFailure) {
    relay_name_cache& names = mgr().relayNames();
    const int port = listen();
    const std::size_t missesBefore = names.misses();
    const std::size_t hitsBefore = names.hits();
    const relay_move_cache::figures movesBefore = relay_move_cache::counts();
    for (unsigned i = 0; i < 3; ++i) {
        tunnelEchoes(port, 30 + i, "localhost", relay, i == 2 ? 65536 : 11);
    }
    EXPECT_EQ(names.misses() - missesBefore, 1u);
    EXPECT_EQ(names.hits() - hitsBefore, 2u);
    EXPECT_GT(relay_move_cache::counts().pipeTakes, movesBefore.pipeTakes);

    // The relay moves away: the cached address refuses, the tunnel ends, and the
    // next tunnel resolves the name again.
    {
        std::unique_ptr<relay_peer> gone(new relay_peer());
        const unsigned short gonePort = gone->port();
        tunnelEchoes(port, 40, "localhost", *gone);  // cached now
        gone.reset();  // its port refuses from now on
        Tunnel t = open(port, relaytest::flagFor(41), "localhost", gonePort);
        std::string rest;
        EXPECT_TRUE(t.client->readToEof(rest, milliseconds(10000))) << "local program not closed";
        const std::size_t misses = names.misses();
        EXPECT_TRUE(names.lookup("localhost", gonePort).empty()) << "a failed name stays cached";
        EXPECT_EQ(names.misses(), misses + 1);
    }
    EXPECT_TRUE(log.contains("handle_remote_connect| isLocal=0| isssl=0| peerip=localhost| peerport="));
}

// The tunnel through each kind of proxy, plain and with TLS inside; a refused
// password closes the local program's connection as any relay failure does; the
// password is in no log line.
TEST_F(RelayDial, TunnelThroughEachProxy) {
    proxy_process tiny(proxy_process::tinyproxy, "alice", "pw-http-2");
    proxy_process socks(proxy_process::microsocks, "bob", "pw-socks-2");
    const std::string tinyAt = "@127.0.0.1:" + std::to_string(tiny.port());
    const std::string socksAt = "@127.0.0.1:" + std::to_string(socks.port());

    test_pki pki;
    test_pki::request r;
    r.commonName = "relay";
    r.dnsNames = {"relay.test"};
    r.ipAddresses = {"127.0.0.1"};
    const test_pki::issued cert = pki.issue(r);
    std::string error;
    relay_peer tlsRelay(tls_server_context::make(cert.cert, cert.key, "", error));
    tls_settings ts;
    ts.enabled = true;
    ts.ca_file = pki.caFile();
    const auto tls = tls_client_context::make(ts, error);

    const int port = listen();
    const struct {
        const char* name;
        std::string proxy;
        bool useTls;
    } cases[] = {
        {"http", "http://alice:pw-http-2" + tinyAt, false},
        {"http, TLS inside", "http://alice:pw-http-2" + tinyAt, true},
        {"socks5", "socks5://bob:pw-socks-2" + socksAt, false},
        {"socks5h, TLS inside", "socks5h://bob:pw-socks-2" + socksAt, true},
    };
    const client_stats::Snapshot before = figures();
    unsigned n = 50;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        useProxy(c.proxy);
        mgr().useTls(c.useTls ? tls : nullptr);
        tunnelEchoes(port, n++, "127.0.0.1", c.useTls ? tlsRelay : relay);
    }
    // Every tunnel reached its data phase; the TLS ones verified the relay on the way.
    EXPECT_TRUE(waitUntil([&] { return figures().setupCount - before.setupCount == 4; },
                          milliseconds(5000)));
    EXPECT_EQ(tlsFailures(figures()), tlsFailures(before));

    // (The dialer's own tests name the proxy's reasons.)
    const struct {
        const char* name;
        std::string proxy;
    } refusals[] = {
        {"http", "http://alice:wrong-pw" + tinyAt},
        {"socks5", "socks5://bob:wrong-pw" + socksAt},
    };
    mgr().useTls(nullptr);
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.name);
        useProxy(c.proxy);
        const std::size_t relayed = relay.connectionCount();
        const client_stats::Snapshot refused = figures();
        Tunnel t = open(port, relaytest::flagFor(n++));
        std::string rest;
        EXPECT_TRUE(t.client->readToEof(rest, milliseconds(10000))) << "local program not closed";
        EXPECT_TRUE(rest.empty());
        EXPECT_EQ(connectFailures(figures()) - connectFailures(refused), 1u);
        EXPECT_EQ(relay.connectionCount(), relayed);
    }
    EXPECT_EQ(log.count("pw-http-2"), 0u);
    EXPECT_EQ(log.count("pw-socks-2"), 0u);
    EXPECT_EQ(log.count("wrong-pw"), 0u);
}

// A burst of tunnels to one relay name: the first starts the lookup, the others
// wait for it and share its answer.
TEST_F(RelayDial, ABurstOfTunnelsToOneNameMakesOneLookup) {
    std::string why;
    if (!test_names::available(why)) GTEST_SKIP() << why;
    relay_name_cache& names = mgr().relayNames();
    names.forget(test_names::one, relay.port());
    const int port = listen();
    relay.setScript({relay_step::Send(relay_peer::answer('b', relaytest::flagFor(70))),
                     relay_step::Echo()});
    const std::size_t missesBefore = names.misses();
    // Every local program is accepted first, then all tunnels are started at once.
    std::vector<Tunnel> tunnels(20);
    for (Tunnel& t : tunnels) {
        t.client.reset(new TestSocket(port));
        relaytest::AcceptQueue::Item item = accepted.next();
        ASSERT_TRUE(item.second != nullptr) << "nothing accepted";
        t.accepted = item.first;
        t.conn = item.second;
    }
    unsigned n = 70;
    for (Tunnel& t : tunnels) {
        mgr().noticeStartRemote(relaytest::flagFor(n++), test_names::one,
                                relay.port(), t.conn);
    }
    for (Tunnel& t : tunnels) {
        ASSERT_TRUE(t.client->send("burst"));
        EXPECT_EQ(t.client->read(5, milliseconds(10000)), "burst");
        t.client->close();
    }
    EXPECT_EQ(names.misses() - missesBefore, 1u);
    names.forget(test_names::one, relay.port());
}

// A proxy given by name is looked up once for many tunnels, as a relay name is; plain
// socks5 reaches a relay whose name has a first address that refuses (the proxy
// tries each address the client resolved).
TEST_F(RelayDial, ProxyNamesAreSharedAndSocks5TriesEveryRelayAddress) {
    std::string why;
    if (!test_names::available(why)) GTEST_SKIP() << why;
    proxy_process tiny(proxy_process::tinyproxy);
    proxy_process socks(proxy_process::microsocks);
    relay_name_cache& names = mgr().relayNames();
    const int port = listen();
    const struct {
        const char* name;
        std::string proxy;
        unsigned short proxyPort;
        std::string relayHost;
        std::size_t lookups;  // names looked up for all the tunnels
    } cases[] = {
        {"http proxy by name", "http://" + std::string(test_names::one) + ":" +
                                    std::to_string(tiny.port()),
         tiny.port(), "127.0.0.1", 1},
        {"socks5 proxy by name, relay by a name whose first address refuses",
         "socks5://" + std::string(test_names::one) + ":" + std::to_string(socks.port()),
         socks.port(), test_names::v6First, 2},
    };
    unsigned n = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        useProxy(c.proxy);
        const std::size_t missesBefore = names.misses();
        for (int i = 0; i < 3; ++i) tunnelEchoes(port, n++, c.relayHost, relay);
        EXPECT_EQ(names.misses() - missesBefore, c.lookups);
        EXPECT_FALSE(names.lookup(test_names::one, c.proxyPort).empty()) << "proxy name not kept";
        names.forget(test_names::one, c.proxyPort);
        names.forget(test_names::v6First, relay.port());
    }
}

// A relay name, or a proxy name, whose first address never answers: the second
// address wins after the attempt delay while the first is pending, and the TLS or
// proxy step goes on with it alone. The address that worked goes first from then on,
// so the next tunnels no longer wait for the dead one.
TEST_F(RelayDial, ADeadFirstAddressIsWaitedForOnceOnly) {
    std::string why;
    if (!test_names::available(why) || !packet_filter::available(why)) GTEST_SKIP() << why;
    const std::string name = test_names::v6First;
    test_pki pki;
    test_pki::request r;
    r.commonName = "relay";
    r.dnsNames = {name};
    const test_pki::issued cert = pki.issue(r);
    std::string error;
    relay_peer tlsRelay(tls_server_context::make(cert.cert, cert.key, "", error));
    tls_settings ts;
    ts.enabled = true;
    ts.ca_file = pki.caFile();
    const auto tls = tls_client_context::make(ts, error);
    proxy_process tiny(proxy_process::tinyproxy);
    packet_filter drop;
    for (unsigned short p : {relay.port(), tlsRelay.port(), tiny.port()}) {
        ASSERT_TRUE(drop.dropTo("::1", p, why)) << why;
    }
    relay_name_cache& names = mgr().relayNames();
    const int port = listen();
    const struct {
        const char* name;
        std::string proxy;
        bool useTls;
        std::string relayHost;
        relay_peer* peer;
        unsigned short namedPort;  // the port of the name raced over
    } cases[] = {
        {"plain relay by the name", "", false, name, &relay, relay.port()},
        {"TLS relay by the name", "", true, name, &tlsRelay, tlsRelay.port()},
        {"HTTP proxy by the name", "http://" + name + ":" + std::to_string(tiny.port()), false,
         "127.0.0.1", &relay, tiny.port()},
    };
    unsigned n = 120;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.proxy.empty()) useProxy(c.proxy);
        mgr().useTls(c.useTls ? tls : nullptr);
        names.forget(name, c.namedPort);
        for (int i = 0; i < 3; ++i) {
            const auto start = std::chrono::steady_clock::now();
            tunnelEchoes(port, n++, c.relayHost, *c.peer);
            std::cout << c.name << ": tunnel " << i << " took "
                      << std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() -
                                                                  start)
                             .count()
                      << " ms\n";
            const std::vector<relay_name_cache::endpoint> order = names.lookup(name, c.namedPort);
            ASSERT_FALSE(order.empty());
            EXPECT_EQ(order.front().address().to_string(), "127.0.0.1");
        }
        names.forget(name, c.namedPort);
        mgr().useProxy(proxy_settings());
    }
}

}  // namespace

namespace {

// The client's own ports are no relay, whether the gate names them by address or by a
// name that resolves to one: each address of the name is checked after the lookup,
// before any connect.
TEST_F(RelayDial, RelayNameThatReachesOneOfOurPortsIsRefused) {
    std::string why;
    if (!test_names::available(why)) GTEST_SKIP() << why;
    const int port = listen();
    const std::string p = std::to_string(port);
    const struct {
        const char* name;
        std::string addresses;
    } cases[] = {
        {test_names::one, "127.0.0.1:" + p},
        {test_names::v6First, "[::1]:" + p + ",127.0.0.1:" + p},
    };
    unsigned n = 300;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t loops = figures().relayLoopsRefused;
        refusedTunnel(port, n++, c.name, port);
        EXPECT_TRUE(accepted.next(milliseconds(300)).second == nullptr)
            << "the relay side connected to our own port";
        EXPECT_EQ(figures().relayLoopsRefused, loops + 1);
        EXPECT_EQ(log.count("]:relayRefused| relay=" + std::string(c.name) + ":" + p +
                            "| addresses=" + c.addresses +
                            "| reason=own_port| msg=relay endpoint is one of this client's ports|"),
                  1u)
            << log.text();
        mgr().relayNames().forget(c.name, static_cast<unsigned short>(port));
    }
}

// relay_allow: a relay outside every entry is refused before any connect (the relay
// never sees a connection), by address or by name, also through a proxy that would
// resolve the name itself; each tunnel is counted, the Error line naming the endpoint
// comes once per login.
TEST_F(RelayDial, RelayOutsideRelayAllowIsRefusedBeforeAnyConnect) {
    std::string why;
    if (!test_names::available(why)) GTEST_SKIP() << why;
    proxy_process socks(proxy_process::microsocks);
    const int port = listen();
    const std::string rp = std::to_string(relay.port());
    useRelayAllow("192.0.2.0/24,127.0.0.1:" + std::to_string(relay.port() == 65535 ? 1 : relay.port() + 1));
    const struct {
        const char* name;
        std::string relayHost;
        std::string proxy;
    } cases[] = {
        {"by address", "127.0.0.1", ""},
        {"by name", test_names::one, ""},
        {"by name through socks5h", test_names::one,
         "socks5h://127.0.0.1:" + std::to_string(socks.port())},
    };
    unsigned n = 310;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.proxy.empty()) useProxy(c.proxy);
        mgr().newLogin();
        const std::string errorLine = "]:relayRefused| relay=" + c.relayHost + ":" + rp +
                                      "| addresses=127.0.0.1:" + rp + "| reason=not_allowed|";
        const std::size_t relayed = relay.connectionCount();
        const std::size_t linesBefore = log.count(errorLine);
        const std::uint64_t before = figures().relaysNotAllowed;
        refusedTunnel(port, n++, c.relayHost, relay.port());
        refusedTunnel(port, n++, c.relayHost, relay.port());
        EXPECT_EQ(figures().relaysNotAllowed, before + 2);
        EXPECT_EQ(log.count(errorLine) - linesBefore, 1u) << log.text();
        // The next login's first refusal is told again.
        mgr().newLogin();
        refusedTunnel(port, n++, c.relayHost, relay.port());
        EXPECT_EQ(log.count(errorLine) - linesBefore, 2u);
        EXPECT_EQ(relay.connectionCount(), relayed) << "the relay was connected to";
    }
    mgr().relayNames().forget(test_names::one, relay.port());
}

// A name with an address inside relay_allow and one outside: only the one inside is
// tried, although the resolver gives the other first (and something answers there).
TEST_F(RelayDial, RelayAllowSkipsTheAddressesOfANameOutsideIt) {
    std::string why;
    if (!test_names::available(why)) GTEST_SKIP() << why;
    // Something listens at the disallowed address, so that a connect there would win.
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::acceptor v6(io);
    boost::system::error_code ec;
    v6.open(asio::ip::tcp::v6(), ec);
    if (!ec) v6.bind(asio::ip::tcp::endpoint(asio::ip::make_address("::1"), relay.port()), ec);
    if (!ec) v6.listen(16, ec);
    ASSERT_FALSE(ec) << "[::1]:" << relay.port() << ": " << ec.message();
    v6.non_blocking(true);

    const int port = listen();
    const std::string rp = std::to_string(relay.port());
    useRelayAllow("127.0.0.1/32:" + rp);
    const std::uint64_t refused = figures().relaysNotAllowed;
    tunnelEchoes(port, 330, test_names::v6First, relay);
    tunnelEchoes(port, 331, test_names::v6First, relay);
    asio::ip::tcp::socket stray(io);
    v6.accept(stray, ec);
    EXPECT_EQ(ec, asio::error::would_block) << "the disallowed address was connected to";
    EXPECT_EQ(figures().relaysNotAllowed, refused);
    EXPECT_EQ(log.count("]:relaySkipped| relay=" + std::string(test_names::v6First) + ":" + rp +
                        "| addresses=[::1]:" + rp + "| reason=not_allowed|"),
              1u)
        << log.text();
    mgr().relayNames().forget(test_names::v6First, relay.port());
}

}  // namespace
