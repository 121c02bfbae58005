// relay_early_dial beside relay_allow, end to end: the real client, devgate (flags
// answered late, so that each early dial is done before its flag), devrelay behind a
// fault proxy that counts what reaches it. A reload narrows relay_allow while a tunnel
// runs and another connection has dialed early and waits for its flag.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <ostream>
#include <string>

#include "client_stack_test.h"
#include "log_text.h"
#include "metrics_scrape.h"
#include "test_names.h"
#include "tunnel_traffic.h"
#include "wait_until.h"

namespace {

using namespace client_test;
using namespace std::chrono_literals;

class EarlyDialAllow : public ClientStackTest {
protected:
    std::string metric(const std::string& name) { return scrape(metricsPort)[name]; }
    std::string notAllowed() {
        return metric("client_relay_refused_total{reason=\"not_allowed\"}");
    }
    // Whether the client ends fd's connection (an end of stream or a reset) in time.
    static bool endedByClient(int fd, std::chrono::milliseconds limit) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
        char c;
        const ssize_t r = ::recv(fd, &c, 1, 0);
        return r == 0 || (r < 0 && errno == ECONNRESET);
    }
};

// The running tunnel goes on with the settings it was made with; the connection that
// dialed early under the old list is refused when its flag comes (counted once, its
// early connection ends without a byte); later connections are never dialed, early or
// not.
TEST_F(EarlyDialAllow, NarrowedByAReloadWhileAFlagIsAwaited) {
    Layout l;
    l.relayViaProxy = true;
    l.metrics = true;
    build(l);
    std::string conf = readFile(box.dir + "/client.conf");
    // The early connections' ends are told at Debug.
    conf.insert(conf.find("[default]\n") + 10, "log_level=4\n");
    const std::string baseConf = conf + "relay_early_dial=1\n";
    writeFile(box.dir + "/client.conf", baseConf);
    startClient();
    gate->command("startconn delay 1500");

    farEndsFor(1);
    LocalPlan plan;
    plan.upload = 1 << 20;
    plan.seed = 11;
    plan.halfCloseAfterUpload = true;
    int waiting = -1;
    plan.midway = [&] {
        waiting = connectTo(mappedPort);
        ASSERT_GE(waiting, 0);
        // Its early dial has reached the relay's address.
        ASSERT_TRUE(waitUntil([&] { return relayProxy->stats().accepted == 2; }, 5s));
        // Only the relay itself from now on, not the address the gate names.
        writeFile(box.dir + "/client.conf",
                  baseConf + "relay_allow=127.0.0.1:" + std::to_string(relayPort) + "\n");
        ::kill(client, SIGHUP);
        ASSERT_TRUE(waitUntil(
            [&] { return countOf(box.workerLog(), "reload| changed=relay_allow|") == 1; }, 5s));
    };
    const LocalEnd end = talkThrough(mappedPort, plan);
    EXPECT_EQ(end.how, LocalEnd::eof) << nameOf(end.how);
    std::string sent;
    for (std::uint64_t i = 0; i < plan.upload; ++i) sent += patternByte(i, plan.seed);
    EXPECT_EQ(end.received, plan.upload);
    EXPECT_EQ(end.digest, digestOf(sent)) << "the running tunnel's bytes";

    ASSERT_GE(waiting, 0);
    EXPECT_TRUE(endedByClient(waiting, 10s)) << "the connection granted under the new list";
    ::close(waiting);
    EXPECT_TRUE(waitUntil([&] { return notAllowed() == "1"; })) << notAllowed();
    EXPECT_TRUE(waitUntil([&] { return metric("client_relay_early_unused_total") == "1"; }))
        << metric("client_relay_early_unused_total");
    EXPECT_EQ(countOf(box.workerLog(), "relayEarlyUnused| reason=not_allowed|"), 1u);

    EXPECT_TRUE(closedByClient(mappedPort));
    EXPECT_TRUE(waitUntil([&] { return notAllowed() == "2"; })) << notAllowed();
    EXPECT_EQ(relayProxy->stats().accepted, 2u) << "a connection after the reload was dialed";
    // The tunnel's record and its upload; nothing from the early connection.
    EXPECT_EQ(relayProxy->stats().passed[0], 78u + plan.upload);
    stopClientCleanly();
}

// The same with the relay given by name: its early connection went to an address the
// old list allowed; once the new list is in, the flag does not take that connection,
// and the name's addresses are judged by the new list.
TEST_F(EarlyDialAllow, NamedRelayNarrowedByAReloadWhileAFlagIsAwaited) {
    std::string why;
    if (!test_names::available(why)) GTEST_SKIP() << why;
    Layout l;
    l.relayViaProxy = true;
    l.metrics = true;
    build(l);
    gate.reset();
    std::string ini = readFile(box.dir + "/gate.ini");
    ini.insert(ini.find("[user.demo]"), "relay_name=" + std::string(test_names::one) + "\n");
    writeFile(box.dir + "/gate.ini", ini);
    startGate();
    const std::string baseConf = readFile(box.dir + "/client.conf") + "relay_early_dial=1\n";
    writeFile(box.dir + "/client.conf", baseConf + "relay_allow=127.0.0.0/8\n");
    startClient();
    gate->command("startconn delay 1500");

    const int waiting = connectTo(mappedPort);
    ASSERT_GE(waiting, 0);
    ASSERT_TRUE(waitUntil([&] { return relayProxy->stats().accepted == 1; }, 5s));
    writeFile(box.dir + "/client.conf", baseConf + "relay_allow=10.0.0.0/8\n");
    ::kill(client, SIGHUP);
    ASSERT_TRUE(waitUntil(
        [&] { return countOf(box.workerLog(), "reload| changed=relay_allow|") == 1; }, 5s));

    EXPECT_TRUE(endedByClient(waiting, 10s));
    ::close(waiting);
    EXPECT_TRUE(waitUntil([&] { return notAllowed() == "1"; })) << notAllowed();
    EXPECT_TRUE(waitUntil([&] { return metric("client_relay_early_unused_total") == "1"; }))
        << metric("client_relay_early_unused_total");
    EXPECT_EQ(relayProxy->stats().accepted, 1u);
    EXPECT_EQ(relayProxy->stats().passed[0], 0u) << "the early connection carried a record";
    stopClientCleanly();
}

// A relay given by name is judged after its lookup, also when it is dialed early:
// outside relay_allow, or one of the client's own ports, nothing is connected to,
// each tunnel is counted once, and the Error line of a refusal outside the list comes
// once per login (a loop's, once per tunnel).
struct ByName {
    bool ownPort;             // the name leads to the client's mapped port
    const char* allow;        // relay_allow; empty: none
    const char* counter;      // the metric that counts each refused tunnel
    const char* errorReason;  // the reason in the Error line
    size_t errorLines;        // how many for two tunnels
};

// For the test's name in ctest (not the struct's bytes).
void PrintTo(const ByName& row, std::ostream* out) {
    *out << (row.ownPort ? "own port" : "outside relay_allow");
}

class EarlyDialByName : public EarlyDialAllow, public ::testing::WithParamInterface<ByName> {};

TEST_P(EarlyDialByName, NeverConnectedAlsoWhenDialedEarly) {
    std::string why;
    if (!test_names::available(why)) GTEST_SKIP() << why;
    const ByName& row = GetParam();
    Layout l;
    l.relayViaProxy = true;
    l.metrics = true;
    build(l);
    gate.reset();
    const int named = row.ownPort ? mappedPort : relayProxy->endpoint().port();
    std::string ini = readFile(box.dir + "/gate.ini");
    ini.insert(ini.find("[user.demo]"), "relay_name=" + std::string(test_names::one) + "\n");
    const std::string port = "relay_port=" + std::to_string(relayProxy->endpoint().port());
    ini.replace(ini.find(port), port.size(), "relay_port=" + std::to_string(named));
    writeFile(box.dir + "/gate.ini", ini);
    startGate();
    std::string conf = readFile(box.dir + "/client.conf") + "relay_early_dial=1\n";
    if (*row.allow) conf += std::string("relay_allow=") + row.allow + "\n";
    writeFile(box.dir + "/client.conf", conf);
    startClient();

    EXPECT_TRUE(closedByClient(mappedPort));
    EXPECT_TRUE(closedByClient(mappedPort));
    EXPECT_TRUE(waitUntil([&] { return metric(row.counter) == "2"; })) << metric(row.counter);
    const std::string relay = std::string(test_names::one) + ":" + std::to_string(named);
    const std::string line = "relayRefused| relay=" + relay + "| addresses=127.0.0.1:" +
                             std::to_string(named) + "| reason=" + row.errorReason + "|";
    EXPECT_EQ(countOf(box.workerLog(), line), row.errorLines) << box.workerLog();
    EXPECT_EQ(relayProxy->stats().accepted, 0u) << "the relay was connected to";
    EXPECT_EQ(metric("client_relay_early_unused_total"), "0");
    // Only refusals: no connect failed, and no tunnel fed itself.
    EXPECT_EQ(metric("client_relay_handshake_failures_total{reason=\"connect\"}"), "0");
    EXPECT_EQ(metric("client_connections_accepted_total"), "2");
    stopClientCleanly();
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, EarlyDialByName,
    ::testing::Values(ByName{false, "10.0.0.0/8",
                             "client_relay_refused_total{reason=\"not_allowed\"}", "not_allowed", 1},
                      ByName{true, "", "client_relay_loops_refused_total", "own_port", 2}),
    [](const ::testing::TestParamInfo<ByName>& info) {
        return std::string(info.param.ownPort ? "OwnPort" : "OutsideRelayAllow");
    });

}  // namespace
