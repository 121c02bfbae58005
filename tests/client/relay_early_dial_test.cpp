// relay_early_dial: a real client dials the relay while the gate answers the flag
// call. The gate (devgate's own class, in this process) answers each flag call only
// after a delay and says so just before it answers; the relay (relay_peer) notes when
// it accepted each connection. So the order of the two is what the test reads, plain
// and over TLS, with the setting on and off. A flag refused, a flag call that fails
// and a local program that leaves first each end the early connection before its
// record: the relay saw a connection and not one byte, and the client counts it.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

#include "client_sandbox.h"
#include "closed_port.h"
#include "dev_gate.h"
#include "echo_server.h"
#include "metrics_scrape.h"
#include "port_for_the_client.h"
#include "proxy_process.h"
#include "relay_peer.h"
#include "test_pki.h"
#include "test_socket.h"
#include "text_file.h"
#include "tls_server_context.h"
#include "process/util.h"
#include "wait_until.h"

namespace {

using namespace client_test;
using namespace std::chrono_literals;
using devkit::relay_peer;
using devkit::relay_script;
using devkit::relay_step;
typedef std::chrono::steady_clock clock_type;

const char* const kPassword = "early-password";
// Long beside a dial on loopback (also a TLS one under the sanitizers), so that an
// early dial is done well before the answer, and a late one shows after it.
const std::chrono::milliseconds kFlagDelay = 1500ms;

struct Row {
    const char* name;
    bool early;
    bool tls;
    bool socks5 = false;  // the relay through microsocks (relay_proxy)
};

// The row's name, for the test's name in ctest (not the struct's bytes).
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class RelayEarlyDialTest : public ::testing::Test {
protected:
    // The client logged in to the gate, its port open; flags E-0, E-1, ... come
    // kFlagDelay after they are asked for.
    void startStack(const Row& row, int relayPort = 0) {
        std::shared_ptr<boost::asio::ssl::context> ctx;
        if (row.tls) {
            test_pki::request r;
            r.commonName = "relay.test";
            r.ipAddresses = {"127.0.0.1"};
            relayCert = pki.issue(r);
            std::string error;
            ctx = tls_server_context::make(relayCert.cert, relayCert.key, "", error);
            ASSERT_TRUE(ctx) << error;
        }
        relay = std::make_unique<relay_peer>(ctx);

        mappedPort = portForTheClient();
        metricsPort = portForTheClient();
        dev_gate::options opts;
        opts.listen_port = 0;
        opts.relay_ip = "127.0.0.1";
        opts.relay_port = relayPort ? relayPort : relay->port();
        dev_gate::user demo;
        demo.password_md5 = util::getmd5(kPassword);
        demo.maps.push_back({static_cast<unsigned>(mappedPort), "127.0.0.1", echo.port()});
        opts.users["demo"] = demo;
        gate = std::make_unique<dev_gate>(opts, [this](const std::string& line) {
            if (line.rfind("startconn answering", 0) != 0) return;
            std::lock_guard<std::mutex> lock(mutex);
            if (answeredAt == clock_type::time_point()) answeredAt = clock_type::now();
        });
        std::string error;
        ASSERT_TRUE(gate->start(error)) << error;
        ASSERT_EQ(gate->execute("startconn external E-"), "ok startconn");
        ASSERT_EQ(gate->execute("startconn delay " + std::to_string(kFlagDelay.count())),
                  "ok startconn");

        box.port = gate->endpoint().port();
        box.writeConfig();
        std::string conf = readFile(box.dir + "/client.conf");
        conf += "listen_ip=127.0.0.1\nmetrics_listen=127.0.0.1:" + std::to_string(metricsPort) +
                "\nrelay_early_dial=" + (row.early ? "1" : "0") + "\n";
        if (row.tls) conf += "relay_tls=1\nrelay_ca_file=" + pki.caFile() + "\n";
        if (row.socks5) {
            proxy = std::make_unique<proxy_process>(proxy_process::microsocks);
            conf += "relay_proxy=socks5://127.0.0.1:" + std::to_string(proxy->port()) + "\n";
        }
        writeFile(box.dir + "/client.conf", conf);
        client = box.spawn({"-d", "demo", kPassword}, "", "fg.out", "fg.err");
        const std::string ready = "localport(" + std::to_string(mappedPort) +
                                  ") transfer to remote server(127.0.0.1:" +
                                  std::to_string(echo.port()) + ") is ready\n";
        ASSERT_TRUE(waitUntil([&] { return clientOut().find(ready) != std::string::npos; }, 15s))
            << clientOut() << readFile(box.dir + "/fg.err");
    }

    void TearDown() override {
        if (client <= 0) return;
        if (HasFailure()) {
            std::fprintf(stderr, "---- client log ----\n%s\n---- its standard error ----\n%s\n",
                         box.workerLog().c_str(), readFile(box.dir + "/fg.err").c_str());
        }
        ::kill(client, SIGINT);
        EXPECT_EQ(ClientSandbox::waitExit(client, 20s), 0) << readFile(box.dir + "/fg.err");
        EXPECT_EQ(readFile(box.dir + "/fg.err").find("Sanitizer"), std::string::npos)
            << readFile(box.dir + "/fg.err");
    }

    std::string clientOut() const { return readFile(box.dir + "/fg.out"); }
    std::string unusedCount() const {
        auto m = scrape(metricsPort);
        return m.count("client_relay_early_unused_total") ? m["client_relay_early_unused_total"]
                                                           : "missing";
    }
    clock_type::time_point answered() {
        std::lock_guard<std::mutex> lock(mutex);
        return answeredAt;
    }

    test_pki pki;
    test_pki::issued relayCert;
    EchoServer echo;
    std::unique_ptr<relay_peer> relay;
    std::unique_ptr<proxy_process> proxy;
    std::unique_ptr<dev_gate> gate;
    ClientSandbox box;
    int mappedPort = 0;
    int metricsPort = 0;
    pid_t client = -1;
    std::mutex mutex;
    clock_type::time_point answeredAt;  // guarded by mutex
};

// The relay accepts the connection before the gate answers (early), or only after
// (off: today's order); either way the record is the role letter and the granted flag,
// and the tunnel carries the program's bytes both ways.
class EarlyDialOrder : public RelayEarlyDialTest, public ::testing::WithParamInterface<Row> {};

TEST_P(EarlyDialOrder, TheRelayConnectOverlapsTheFlagCallOnlyWhenOn) {
    const Row row = GetParam();
    startStack(row);
    if (HasFatalFailure()) return;
    relay->setScript({relay_step::Send(relay_peer::answer('b', "E-0")), relay_step::Echo()});

    TestSocket program(static_cast<unsigned short>(mappedPort));
    ASSERT_TRUE(program.connected());
    ASSERT_TRUE(relay->waitConnections(1, 10s)) << box.workerLog();
    if (row.early) {
        // Connected while the flag is still on its way, and not a byte sent on it yet.
        EXPECT_EQ(answered(), clock_type::time_point());
        EXPECT_EQ(relay->info(0).record, "");
    }
    ASSERT_TRUE(program.send("ping"));
    EXPECT_EQ(program.read(4, 10s), "ping");

    const devkit::relay_conn_info seen = relay->info(0);
    ASSERT_NE(answered(), clock_type::time_point());
    if (row.early) {
        EXPECT_LT(seen.accepted_at, answered());
    } else {
        EXPECT_GT(seen.accepted_at, answered());
    }
    EXPECT_EQ(seen.record, relay_peer::answer('b', "E-0"));
    EXPECT_EQ(seen.tls_error, "");
    EXPECT_EQ(relay->connectionCount(), 1u);
    EXPECT_EQ(unusedCount(), "0");
}

INSTANTIATE_TEST_SUITE_P(Rows, EarlyDialOrder,
                         ::testing::Values(Row{"early_plain", true, false},
                                           Row{"early_tls", true, true},
                                           Row{"off_plain", false, false},
                                           Row{"off_tls", false, true}),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             return std::string(info.param.name);
                         });

// Each way a tunnel is not granted once its relay connection stands: the relay saw a
// connection and no byte on it, the program's connection is closed, the client counts
// the unused connection, and the next tunnel (granted) still works.
class EarlyDialUnused : public RelayEarlyDialTest,
                        public ::testing::WithParamInterface<const char*> {};

TEST_P(EarlyDialUnused, TheEarlyConnectionClosesWithoutARecord) {
    const std::string how = GetParam();
    startStack(Row{"", true, how.rfind("refused_tls", 0) == 0, how == "refused_tls_socks5"});
    if (HasFatalFailure()) return;
    if (how.rfind("refused", 0) == 0) {
        ASSERT_EQ(gate->execute("startconn refuse 7"), "ok startconn");
    }

    {
        TestSocket program(static_cast<unsigned short>(mappedPort));
        ASSERT_TRUE(program.connected());
        ASSERT_TRUE(relay->waitConnections(1, 10s)) << box.workerLog();
        if (how == "local_closed") {
            // Gone before the gate has answered.
            program.close();
        } else if (how == "failed") {
            // The link drops with the flag call on it: the call fails.
            EXPECT_EQ(gate->execute("drop"), "ok drop");
            EXPECT_TRUE(program.waitClosed(10s));
        } else {
            EXPECT_TRUE(program.waitClosed(10s));
        }
        ASSERT_TRUE(relay->waitDone(0, 10s));
    }
    const devkit::relay_conn_info seen = relay->info(0);
    EXPECT_EQ(seen.record, "");
    EXPECT_EQ(seen.received_count, 0u);
    EXPECT_TRUE(seen.client_closed);
    EXPECT_TRUE(waitUntil([&] { return unusedCount() == "1"; }, 10s)) << unusedCount();

    // The client goes on: a granted tunnel after it (a re-login first, after the drop).
    ASSERT_EQ(gate->execute("startconn external N-"), "ok startconn");
    ASSERT_EQ(gate->execute("startconn delay 0"), "ok startconn");
    if (how == "failed") {
        ASSERT_TRUE(waitUntil([&] { return box.workerLog().find("firsttime=0") != std::string::npos; },
                              15s));
    }
    relay->setScript({relay_step::Send(relay_peer::answer('b', "N-0")), relay_step::Echo()});
    TestSocket next(static_cast<unsigned short>(mappedPort));
    ASSERT_TRUE(next.send("again"));
    EXPECT_EQ(next.read(5, 10s), "again");
    EXPECT_EQ(relay->info(1).record, relay_peer::answer('b', "N-0"));
    EXPECT_EQ(unusedCount(), "1");
}

INSTANTIATE_TEST_SUITE_P(Ends, EarlyDialUnused,
                         ::testing::Values("refused", "refused_tls", "refused_tls_socks5", "failed",
                                           "local_closed"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

// An early dial that fails ends the program's connection at once, as a failed relay
// connect does, without waiting for the flag; the flag that comes later finds no
// tunnel to start, and the client goes on.
TEST_F(RelayEarlyDialTest, AFailedEarlyDialEndsTheConnectionBeforeTheFlag) {
    const ClosedPort refusing;
    startStack(Row{"", true, false}, refusing.port());
    if (HasFatalFailure()) return;
    TestSocket program(static_cast<unsigned short>(mappedPort));
    ASSERT_TRUE(program.connected());
    EXPECT_TRUE(program.waitClosed(10s));
    EXPECT_EQ(answered(), clock_type::time_point()) << "closed only once the flag came";
    EXPECT_TRUE(waitUntil([&] { return answered() != clock_type::time_point(); }, 10s));
    EXPECT_TRUE(waitUntil([&] { return box.workerLog().find("noticeStopped|") != std::string::npos; },
                          10s))
        << box.workerLog();
    const auto m = scrape(metricsPort);
    EXPECT_EQ(m.at("client_relay_handshake_failures_total{reason=\"connect\"}"), "1");
    EXPECT_EQ(m.at("client_relay_early_unused_total"), "0");
    EXPECT_EQ(m.at("client_tunnels_open"), "0");
}

// relay_allow reloaded while an early connection waits for its flag, to a list that
// leaves the relay out: the granted tunnel is refused as any other made after the
// reload, and its early connection is closed on its own thread without a record.
TEST_F(RelayEarlyDialTest, ARelayAllowReloadedDuringTheFlagCallClosesTheEarlyConnection) {
    startStack(Row{"", true, false});
    if (HasFatalFailure()) return;
    TestSocket program(static_cast<unsigned short>(mappedPort));
    ASSERT_TRUE(program.connected());
    ASSERT_TRUE(relay->waitConnections(1, 10s)) << box.workerLog();
    writeFile(box.dir + "/client.conf",
              readFile(box.dir + "/client.conf") + "relay_allow=192.0.2.0/24\n");
    ::kill(client, SIGHUP);
    ASSERT_TRUE(waitUntil(
        [&] { return box.workerLog().find("changed=relay_allow") != std::string::npos; }, 10s))
        << box.workerLog();
    ASSERT_EQ(answered(), clock_type::time_point()) << "the reload came after the flag";
    EXPECT_TRUE(program.waitClosed(10s));
    ASSERT_TRUE(relay->waitDone(0, 10s));
    EXPECT_EQ(relay->info(0).record, "");
    EXPECT_EQ(relay->info(0).received_count, 0u);
    EXPECT_TRUE(waitUntil([&] { return unusedCount() == "1"; }, 10s)) << unusedCount();
    EXPECT_EQ(scrape(metricsPort).at("client_relay_refused_total{reason=\"not_allowed\"}"), "1");
}

// The client stopped while an early connection waits for its flag: it ends with
// status 0 (under the sanitizers without a report), and the relay gets no record.
TEST_F(RelayEarlyDialTest, AStopWhileTheFlagIsAwaitedSendsNoRecord) {
    startStack(Row{"", true, true});
    if (HasFatalFailure()) return;
    TestSocket program(static_cast<unsigned short>(mappedPort));
    ASSERT_TRUE(program.connected());
    ASSERT_TRUE(relay->waitConnections(1, 10s));
    ::kill(client, SIGINT);
    const int status = ClientSandbox::waitExit(client, 20s);
    client = -1;
    EXPECT_EQ(status, 0) << readFile(box.dir + "/fg.err");
    EXPECT_EQ(readFile(box.dir + "/fg.err").find("Sanitizer"), std::string::npos)
        << readFile(box.dir + "/fg.err");
    ASSERT_TRUE(relay->waitDone(0, 10s));
    EXPECT_EQ(relay->info(0).record, "");
    EXPECT_TRUE(program.waitClosed(10s));
}

}  // namespace
