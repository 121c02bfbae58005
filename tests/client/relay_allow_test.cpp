// relay_allow end to end: the real client, devgate and devrelay, and a gate that names
// a relay endpoint outside the list (a fault proxy in front of the relay counts every
// connection that reaches it), or a relay name with one address inside the list and
// one outside.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "client_stack_test.h"
#include "log_text.h"
#include "metrics_scrape.h"
#include "test_names.h"
#include "tunnel_traffic.h"
#include "wait_until.h"

namespace {

using namespace client_test;

class RelayAllow : public ClientStackTest {
protected:
    void allow(const std::string& list) {
        std::ofstream(box.dir + "/client.conf", std::ios::app) << "relay_allow=" << list << "\n";
    }
    std::string metric(const std::string& name) {
        std::map<std::string, std::string> m = scrape(metricsPort);
        return m[name];
    }
};

// The gate's relay endpoint (the fault proxy's port) is outside the list: every tunnel
// is refused before any connect, counted; one Error line per login names the endpoint.
TEST_F(RelayAllow, RelayOutsideTheListIsNeverConnectedTo) {
    Layout l;
    l.relayViaProxy = true;
    l.metrics = true;
    build(l);
    // The relay itself is allowed, the address the gate names is not.
    allow("127.0.0.1:" + std::to_string(relayPort) + ",[2001:db8::/32]:7000");
    startClient();
    const std::string endpoint = "127.0.0.1:" + std::to_string(relayProxy->endpoint().port());
    const std::string errorLine =
        "]:relayRefused| relay=" + endpoint + "| addresses=" + endpoint + "| reason=not_allowed|";

    EXPECT_TRUE(closedByClient(mappedPort));
    EXPECT_TRUE(closedByClient(mappedPort));
    EXPECT_TRUE(waitUntil([&] { return metric("client_relay_refused_total{reason=\"not_allowed\"}") == "2"; }))
        << metric("client_relay_refused_total{reason=\"not_allowed\"}");
    EXPECT_EQ(countOf(box.workerLog(), errorLine), 1u) << box.workerLog();

    // After a re-login, the first refusal is told again.
    gate->command("drop");
    ASSERT_TRUE(waitUntil([&] { return metric("client_relogins_total") == "1"; }, 15s));
    EXPECT_TRUE(closedByClient(mappedPort));
    EXPECT_TRUE(waitUntil([&] { return countOf(box.workerLog(), errorLine) == 2; }))
        << box.workerLog();
    EXPECT_EQ(metric("client_relay_refused_total{reason=\"not_allowed\"}"), "3");

    EXPECT_EQ(relayProxy->stats().accepted, 0u) << "the relay was connected to";
    EXPECT_EQ(metric("client_relay_handshake_failures_total{reason=\"connect\"}"), "0");
    stopClientCleanly();
}

// Without the setting the gate's endpoint is used as before, and the counter is there
// at zero.
TEST_F(RelayAllow, WithoutTheSettingTheRelayIsUsedAsBefore) {
    Layout l;
    l.relayViaProxy = true;
    l.metrics = true;
    build(l);
    startClient();
    EXPECT_TRUE(freshTunnelWorks(10000, 5));
    EXPECT_EQ(relayProxy->stats().accepted, 1u);
    EXPECT_EQ(metric("client_relay_refused_total{reason=\"not_allowed\"}"), "0");
    EXPECT_EQ(box.workerLog().find("relayRefused|"), std::string::npos);
    stopClientCleanly();
}

// The gate names the relay by a name whose first address is outside the list: only the
// address inside is tried (something listens at the other, and sees nothing), the
// tunnels carry their bytes, and the skip is told once.
TEST_F(RelayAllow, NameWithOneAddressOutsideTheListGoesToTheOneInside) {
    std::string why;
    if (!test_names::available(why)) GTEST_SKIP() << why;
    Layout l;
    build(l);
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::acceptor v6(io);
    boost::system::error_code ec;
    v6.open(asio::ip::tcp::v6(), ec);
    if (!ec) {
        v6.bind(asio::ip::tcp::endpoint(asio::ip::make_address("::1"),
                                        static_cast<unsigned short>(relayPort)),
                ec);
    }
    if (!ec) v6.listen(16, ec);
    ASSERT_FALSE(ec) << "[::1]:" << relayPort << ": " << ec.message();
    v6.non_blocking(true);
    // The gate answers the login with the name (::1 first, then 127.0.0.1).
    gate.reset();
    std::string ini = readFile(box.dir + "/gate.ini");
    ini.insert(ini.find("[user.demo]"), "relay_name=" + std::string(test_names::v6First) + "\n");
    writeFile(box.dir + "/gate.ini", ini);
    startGate();
    allow("127.0.0.0/8");
    startClient();

    EXPECT_TRUE(freshTunnelWorks(100000, 3));
    EXPECT_TRUE(freshTunnelWorks(1000, 4));
    asio::ip::tcp::socket stray(io);
    v6.accept(stray, ec);
    EXPECT_EQ(ec, asio::error::would_block) << "the address outside the list was connected to";
    const std::string skipped = "]:relaySkipped| relay=" + std::string(test_names::v6First) + ":" +
                                std::to_string(relayPort) + "| addresses=[::1]:" +
                                std::to_string(relayPort) + "| reason=not_allowed|";
    EXPECT_EQ(countOf(box.workerLog(), skipped), 1u) << box.workerLog();
    EXPECT_EQ(box.workerLog().find("relayRefused|"), std::string::npos);
    stopClientCleanly();
}

}  // namespace
