/*
 * Runs the real client against an in-process bench_gate and bench_relay and follows whole tunnels
 * from a mapped local port to a target listener. The start order matters: the relay's port goes
 * into the gate's options, and the gate's port goes into the client's configuration before the
 * client is spawned. Both servers report through event lists, which the test reads at the end to
 * see that two tunnels were granted and none failed.
 */
#include "bench_gate.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_test_support.h"
#include "bench_relay.h"
#include "client_sandbox.h"
#include "port_for_the_client.h"
#include "relay_peer.h"
#include "sync_list.h"
#include "text_file.h"
#include "wait_until.h"

namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using client_test::ClientSandbox;
using client_test::readFile;

// The benchmark's own arrangement with the real client program: benchgate orders the
// user's mappings and grants, benchrelay answers the handshake and connects on to the
// target the flag names.
TEST(BenchGate, LogsTheClientInOrdersItsPortsAndGrantsTunnelsToTheirTargets) {
    ClientSandbox box;
    TestListener targets[2];
    const int mapped[2] = {portForTheClient(), portForTheClient()};

    // Declared before the relay whose callback holds a reference to it, so the list outlives the
    // relay; gateEvents stands before the gate for the same reason.
    SyncList<std::string> relayEvents;
    bench_relay::options relayOpts;
    relayOpts.handshake.emplace_back(make_address("127.0.0.1"), 0);
    bench_relay relay(relayOpts, [&](const std::string& line) { relayEvents.push(line); });
    std::string error;
    ASSERT_TRUE(relay.start(error)) << error;

    SyncList<std::string> gateEvents;
    bench_gate::options gateOpts;
    gateOpts.listen = tcp::endpoint(make_address("127.0.0.1"), 0);
    // Port 0 above let the system choose, so the real endpoint is known only once start has
    // succeeded.
    gateOpts.relay = relay.endpoints()[0];
    // One mapping for every user, one for this client's user, one for somebody else.
    const int elsewhere = portForTheClient();
    const char* const users[3] = {"", "bench", "someone-else"};
    // Entry 0 (every user) leads to targets[0], entry 1 (bench) to targets[1]. Entry 2
    // (someone-else) gets the port elsewhere and, as 2 % 2 is 0, shares targets[0].
    for (int i = 0; i < 3; ++i) {
        gateOpts.maps.push_back({users[i], static_cast<unsigned>(i < 2 ? mapped[i] : elsewhere),
                                 tcp::endpoint(make_address("127.0.0.1"), targets[i % 2].port)});
    }
    std::unique_ptr<bench_gate> gate(
        new bench_gate(gateOpts, [&](const std::string& line) { gateEvents.push(line); }));
    ASSERT_TRUE(gate->start(error)) << error;
    box.port = gate->boundEndpoint().port();
    box.writeConfig();

    const pid_t client = box.spawn({"-d", "bench", "bench"}, "", "fg.out", "fg.err");
    const auto out = [&] { return readFile(box.dir + "/fg.out"); };
    // Waiting for both lines keeps the connections below from reaching a port before the client
    // listens on it.
    for (int i = 0; i < 2; ++i) {
        const std::string ready =
            "localport(" + std::to_string(mapped[i]) +
            ") transfer to remote server(127.0.0.1:" + std::to_string(targets[i].port) +
            ") is ready";
        ASSERT_TRUE(waitUntil([&] { return out().find(ready) != std::string::npos; })) << out();
    }

    // Looked at only after both ready lines are in; before that, the text would be missing
    // whatever the client did.
    EXPECT_EQ(out().find("localport(" + std::to_string(elsewhere) + ")"), std::string::npos);

    // Each mapped port leads to its own target, through the handshake, both ways.
    const std::string up = devkit::relay_peer::pattern(0, 1 << 20);
    // 1 << 20 is 1 MiB in each direction, and a different first argument keeps the two patterns
    // from being made by the same call.
    const std::string down = devkit::relay_peer::pattern(3, 1 << 20);
    for (int i = 0; i < 2; ++i) {
        // Each round accepts on targets[i] alone, so a tunnel led to the other target fails here
        // with a null far.
        TestSocket local(static_cast<unsigned short>(mapped[i]));
        auto far = targets[i].accept();
        ASSERT_TRUE(far) << "no tunnel reached target " << i;
        ASSERT_TRUE(local.send(up));
        EXPECT_TRUE(far->read(up.size()) == up);
        ASSERT_TRUE(far->send(down));
        EXPECT_TRUE(local.read(down.size()) == down);
    }

    ::kill(client, SIGINT);
    EXPECT_EQ(ClientSandbox::waitExit(client), 0);
    // The gate is destroyed before the wait because the expected last line is the one about its
    // stop. It counts granted=2, one for each connection made in the loop.
    gate.reset();
    EXPECT_TRUE(gateEvents.waitUntil(
        [](const std::vector<std::string>& lines) {
            return !lines.empty() && lines.back() == "benchgate stopped granted=2 refused=0";
        },
        std::chrono::milliseconds(1000)));
    // A tunnel that failed beside the two good ones would not show in the byte checks, so the
    // relay's own lines are searched as well.
    for (const auto& line : relayEvents.snapshot()) {
        EXPECT_EQ(line.find("tunnel failed"), std::string::npos) << line;
    }
}

}  // namespace
