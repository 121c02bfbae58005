// The gate link's packets vanish, both directions dropped in the kernel, at several
// points of the heartbeat cycle:
//
//   invoker ──(gate link)──► fault_proxy ──► GatePeer
//                 ╳ blackhole #1: nothing acknowledged, nothing comes back
//
// Only the kernel can find such a link: the heartbeat's write completes into the
// send buffer, so the link's own idle rule never fires (and is set out of reach
// here). Each phase runs on its own link, all at once.

#include "gate_client_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fault_proxy.h"
#include "gate_peer.h"
#include "rpc/RPCInvokerBase.h"
#include "rpc_test_support.h"
#include "scenario_figures.h"
#include "sync_list.h"

using namespace std::chrono_literals;
using std::chrono::steady_clock;

namespace {

// One gate peer behind a fault proxy, and the invoker linked to it through the proxy.
// The lists the invoker's callbacks fill are declared before it, so that it (and its
// link thread) goes first.
struct ProxiedGate {
    explicit ProxiedGate(const RPCTimings& timings) {
        fault_proxy::options opts;
        opts.target_port = peer.port();
        proxy.reset(new fault_proxy(opts));
        std::string error;
        started = proxy->start(error);
        EXPECT_TRUE(started) << error;
        invoker.reset(new RPCInvokerBase<GateClientService>("127.0.0.1", proxy->endpoint().port(),
                                                            true, timings));
        invoker->connectedCallback = [this](const RPCConnectionPtr&) { up.push(steady_clock::now()); };
        invoker->disconnectedCallback = [this](const RPCConnectionPtr&) {
            lost.push(steady_clock::now());
        };
    }
    ~ProxiedGate() {
        invoker.reset();
        if (proxy) proxy->stop();
    }

    GatePeer peer;
    std::unique_ptr<fault_proxy> proxy;
    bool started = false;
    SyncList<steady_clock::time_point> up;
    SyncList<steady_clock::time_point> lost;
    std::unique_ptr<RPCInvokerBase<GateClientService>> invoker;
};

long msBetween(steady_clock::time_point from, steady_clock::time_point to) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// One phase: the silence starts `offset` after a heartbeat reached the gate.
struct Phase {
    std::chrono::milliseconds offset;
    std::string failure;  // empty: ran through
    long detectedMs = -1;  // black hole to the link given up
    long relinkedMs = -1;  // black hole to the next link up
};

void runPhase(const RPCTimings& timings, Phase& phase) {
    ProxiedGate gate(timings);
    if (!gate.started) return void(phase.failure = "proxy did not start");
    gate.invoker->start();
    if (!gate.up.waitForCount(1, 5s)) return void(phase.failure = "no first link");
    // The link sends nothing but heartbeats: the first marks the cycle.
    const auto heartbeat = [](const GateFrame& f) { return f.cmd == 0 && !f.isResponse; };
    if (!gate.peer.waitForFrame(heartbeat, std::chrono::seconds(timings.heartbeatIdleSec + 3))) {
        return void(phase.failure = "no heartbeat");
    }
    // The point of the cycle is what the phase tests, so this wait is for a time.
    std::this_thread::sleep_until(steady_clock::now() + phase.offset);
    const auto holed = steady_clock::now();
    const std::string answer = gate.proxy->execute("blackhole #1");
    if (answer != "ok blackhole 1") return void(phase.failure = "blackhole: " + answer);
    const auto bound = std::chrono::seconds(timings.gateDeadAfterSec + 5);
    if (!gate.lost.waitForCount(1, bound)) return void(phase.failure = "never given up");
    phase.detectedMs = msBetween(holed, gate.lost.snapshot()[0]);
    if (!gate.up.waitForCount(2, 5s)) return void(phase.failure = "no new link");
    phase.relinkedMs = msBetween(holed, gate.up.snapshot()[1]);
}

// Heartbeats after 4 s idle, a 7 s bound (keepalive after 1 s, 2 probes 1 s apart,
// 3 s of user time-out): the worst phase is a heartbeat written just before the
// probes would have ended the link, when the user time-out counts from it.
// GATE_DEAD_LINK_PRODUCT=1 runs the product's link timings instead (heartbeat after
// 20 s, the 20 s bound) at 15 points 1.5 s apart, in about 70 s: the figure
// docs/reliability.md gives.
TEST(GateLinkDead, FoundWithinTheBoundWhereverInTheHeartbeatCycleTheSilenceStarts) {
    std::string why;
    if (!packet_filter::available(why)) GTEST_SKIP() << why;
    const bool product = std::getenv("GATE_DEAD_LINK_PRODUCT") != nullptr;
    RPCTimings timings = rpc_test_support::fastTimings();
    std::vector<Phase> phases;
    if (product) {
        timings = RPCTimings();
        for (int ms = 100; ms <= 21100; ms += 1500) {
            phases.push_back(Phase{std::chrono::milliseconds(ms), "", -1, -1});
        }
    } else {
        timings.heartbeatIdleSec = 4;
        timings.deadIdleSec = 1000;
        timings.gateDeadAfterSec = 7;
        for (int ms : {50, 600, 1100, 1600, 2100, 2600, 3100, 3600}) {
            phases.push_back(Phase{std::chrono::milliseconds(ms), "", -1, -1});
        }
    }
    std::vector<std::thread> threads;
    for (Phase& p : phases) threads.emplace_back([&timings, &p] { runPhase(timings, p); });
    for (std::thread& t : threads) t.join();

    long worst = 0, worstRelink = 0;
    std::string figures;
    for (const Phase& p : phases) {
        SCOPED_TRACE("silence " + std::to_string(p.offset.count()) + " ms after a heartbeat");
        ASSERT_EQ(p.failure, "");
        EXPECT_LE(p.detectedMs, timings.gateDeadAfterSec * 1000L);
        // The kernel decides: not before the probes' time (3 s) could have passed.
        EXPECT_GE(p.detectedMs, product ? 5000 : 2000);
        worst = std::max(worst, p.detectedMs);
        worstRelink = std::max(worstRelink, p.relinkedMs);
        figures += " at" + std::to_string(p.offset.count()) + "ms=" + std::to_string(p.detectedMs);
    }
    std::cout << "[ FIGURES  ] gate-dead-link-phases: bound_ms=" << timings.gateDeadAfterSec * 1000
              << " worst_detected_ms=" << worst << " worst_new_link_ms=" << worstRelink << figures
              << "\n";
}

}  // namespace
