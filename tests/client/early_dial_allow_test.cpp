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
#include <string>

#include "client_stack_test.h"
#include "log_text.h"
#include "metrics_scrape.h"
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

}  // namespace
