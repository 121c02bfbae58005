// The gate link's road to the gate: a host name (resolved at every connect, the
// default TLS name) and the proxies, against a gate peer on loopback and real
// tinyproxy and microsocks processes.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "RPCInvokerBase.h"
#include "call_recorder.h"
#include "proxy_process.h"
#include "rpc_test_support.h"
#include "gate_client_service.h"
#include "gate_peer.h"
#include "gate_test_link.h"
#include "gatemessage.pb.h"
#include "log_capture.h"
#include "packet_filter.h"
#include "sync_list.h"
#include "test_certificates.h"
#include "test_names.h"
#include "tls_client_context.h"

using namespace std::chrono_literals;

namespace {

using rpc_test_support::kWait;

class GateLinkDial : public ::testing::Test, public test_certificates {
protected:
    typedef GateTestLink Link;
};

// With gate_server_name unset, the name in gatesvrip is what the certificate must
// match (and the SNI), not the address it resolved to; the log says which address.
TEST_F(GateLinkDial, TheGatesNameIsItsDefaultTlsName) {
    test_pki::request r;
    r.commonName = "localhost";
    r.dnsNames = {"localhost"};
    r.ipAddresses = {"203.0.113.1"};  // not where the link goes
    const test_pki::issued forName = pki.issue(r);
    const tls_settings s = settings("");
    {
        SCOPED_TRACE("certificate for the name");
        LogCapture log;
        GatePeer gate(0, serverContext(forName));
        Link link("localhost", gate.port(), &s);
        link.loginWorks(gate);
        EXPECT_TRUE(log.contains("onConnected| peerip=localhost| peerport=" +
                                 std::to_string(gate.port()) + "| address=127.0.0.1:" +
                                 std::to_string(gate.port()) + "|"))
            << log.text();
    }
    {
        SCOPED_TRACE("certificate for the address only");
        GatePeer gate(0, serverContext(good));  // gate.test and 127.0.0.1
        Link link("localhost", gate.port(), &s);
        link.invoker.start();
        // Refused in the handshake and retried: the gate sees attempts, never a frame.
        EXPECT_TRUE(gate.accepted.waitForCount(2, kWait));
        link.invoker.stop();
        EXPECT_EQ(link.connected.size(), 0u);
        EXPECT_EQ(gate.frames.size(), 0u);
    }
}

// The login through each kind of proxy, plain and with TLS inside the tunnel; a
// refused password is logged with the proxy's reason and retried as a failed
// connect; the password is in no log line.
TEST_F(GateLinkDial, LoginThroughEachProxy) {
    proxy_process tiny(proxy_process::tinyproxy, "alice", "pw-http-1");
    proxy_process socks(proxy_process::microsocks, "bob", "pw-socks-1");
    const std::string http = "http://alice:pw-http-1@127.0.0.1:" + std::to_string(tiny.port());
    const std::string s5 = "socks5://bob:pw-socks-1@127.0.0.1:" + std::to_string(socks.port());
    const std::string s5h = "socks5h://bob:pw-socks-1@127.0.0.1:" + std::to_string(socks.port());
    const tls_settings tls = settings("gate.test");
    LogCapture log;
    const struct {
        const char* name;
        std::string proxy;
        const tls_settings* tls;
        const char* redacted;
    } cases[] = {
        {"http", http, nullptr, "proxy=http://alice:***@127.0.0.1:"},
        {"http, TLS inside", http, &tls, "proxy=http://alice:***@127.0.0.1:"},
        {"socks5", s5, nullptr, "proxy=socks5://bob:***@127.0.0.1:"},
        {"socks5h, TLS inside", s5h, &tls, "proxy=socks5h://bob:***@127.0.0.1:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GatePeer gate(0, c.tls ? serverContext(good) : nullptr);
        Link link("127.0.0.1", gate.port(), c.tls, c.proxy);
        link.loginWorks(gate);
        EXPECT_TRUE(log.contains(c.redacted)) << log.text();
    }
    const struct {
        const char* name;
        std::string proxy;
        const char* logged;
    } refusals[] = {
        {"http", "http://alice:wrong-pw@127.0.0.1:" + std::to_string(tiny.port()),
         "step=proxy| error=proxy answered 401"},
        {"socks5", "socks5://bob:wrong-pw@127.0.0.1:" + std::to_string(socks.port()),
         "step=proxy| error=proxy refused the user name or password| msg=connect failed|"},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.name);
        GatePeer gate;
        Link link("127.0.0.1", gate.port(), nullptr, c.proxy);
        link.invoker.start();
        EXPECT_TRUE(log.waitFor(c.logged, kWait, 2)) << log.text();
        link.invoker.stop();
        EXPECT_EQ(link.connected.size(), 0u);
        EXPECT_EQ(gate.accepted.size(), 0u);
    }
    EXPECT_EQ(log.count("pw-http-1"), 0u);
    EXPECT_EQ(log.count("pw-socks-1"), 0u);
    EXPECT_EQ(log.count("wrong-pw"), 0u);
}

// A gate, or a proxy to it, by a name whose first address never answers: the second
// attempt wins after the attempt delay while the first is pending, and the TLS
// handshake or the proxy's exchange goes on with it alone, to a working login.
TEST_F(GateLinkDial, ANameWhoseFirstAddressNeverAnswers) {
    std::string why;
    if (!test_names::available(why) || !packet_filter::available(why)) GTEST_SKIP() << why;
    const std::string name = test_names::v6First;
    test_pki::request r;
    r.commonName = "gate";
    r.dnsNames = {name, "gate.test"};
    r.ipAddresses = {"127.0.0.1"};
    const test_pki::issued cert = pki.issue(r);
    proxy_process tiny(proxy_process::tinyproxy);
    const tls_settings tls = settings("");
    const struct {
        const char* name;
        std::string host;  // the gate's
        std::string proxy;
    } cases[] = {
        {"TLS to the gate by the name", name, ""},
        {"HTTP proxy by the name, TLS inside", "127.0.0.1",
         "http://" + name + ":" + std::to_string(tiny.port())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GatePeer gate(0, serverContext(cert));
        packet_filter drop;
        ASSERT_TRUE(drop.dropTo("::1", c.proxy.empty() ? gate.port() : tiny.port(), why)) << why;
        Link link(c.host, gate.port(), &tls, c.proxy);
        link.loginWorks(gate);
        EXPECT_EQ(gate.accepted.size(), 1u);
    }
}

}  // namespace
