// Several gates behind gate_proxy: a first gate that is down (the proxy cannot reach
// it) counts as a failed connect each time, and the client moves on to the second
// gate through the same proxy. Real proxies from Debian packages (tinyproxy for HTTP
// CONNECT, microsocks for SOCKS5), the client's manager in this process, the gates
// scriptable peers.

#include "client_mgr.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "closed_port.h"
#include "gate_peer.h"
#include "gate_script.h"
#include "gatemessage.pb.h"
#include "log_capture.h"
#include "proxy_process.h"
#include "stats/client_stats.h"
#include "wait_until.h"

using namespace std::chrono_literals;
using namespace client_test;

namespace {

TEST(FallbackProxy, DownFirstGateBehindTheProxyMovesOnThroughIt) {
    const struct {
        const char* name;
        proxy_process::kind_t kind;
        const char* scheme;
    } rows[] = {{"http", proxy_process::tinyproxy, "http"},
                {"socks5", proxy_process::microsocks, "socks5"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture log;
        proxy_process proxy(row.kind);
        const ClosedPort down;
        GatePeer second;
        second.autoAnswer(gatecmd::LOGIN, welcome());
        RPCTimings timings;
        timings.reconnectDelay = 100ms;
        client_mgr_options options;
        std::string error;
        ASSERT_TRUE(proxy_settings::parse(std::string(row.scheme) + "://127.0.0.1:" +
                                              std::to_string(proxy.port()),
                                          options.gate_proxy, error))
            << error;
        options.gate_fallback = {gate_endpoint{"127.0.0.1", second.port()}};
        const std::uint64_t changes = figures().gateChanges;
        auto mgr = std::make_unique<client_mgr>("127.0.0.1", down.port(), timings, options);
        mgr->NoticeLogin(true, "alice", "pw", RPCConnectionPtr());
        ASSERT_TRUE(waitUntil(
            [&] { return figures().login == client_stats::LoginState::logged_in; }, 10s))
            << proxy.output();
        EXPECT_EQ(figures().gate, "127.0.0.1:" + std::to_string(second.port()));
        EXPECT_EQ(figures().gateChanges - changes, 1u);
        EXPECT_EQ(log.count("gate_failover|"), 1u);
        EXPECT_EQ(log.count("| reason=failed|"), 1u) << "not after three failed connects";
        EXPECT_EQ(mgr->gateView().proxy.empty(), false) << "the second gate not through the proxy";
        ASSERT_EQ(second.accepted.size(), 1u);
        mgr->stop();
        mgr.reset();
    }
}

}  // namespace
