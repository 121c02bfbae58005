// A client on a fallback gate, reloaded: whatever the reload renews (here the gate's
// trust file, rewritten as at a certificate renewal), the link it keeps stays on the
// gate in use, and a lost link there comes back to that gate, not to the first one.
// The client's manager in this process with shortened link timings; TLS gates are
// scriptable peers.

#include "client_mgr.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "gate_peer.h"
#include "gate_script.h"
#include "gatemessage.pb.h"
#include "log_capture.h"
#include "stats/client_stats.h"
#include "test_pki.h"
#include "text_file.h"
#include "tls_server_context.h"
#include "wait_until.h"

using namespace std::chrono_literals;
using namespace client_test;

namespace {

GateMessage::LoginResponse loginAnswer(unsigned retsult) {
    return client_test::loginAnswer(retsult, retsult ? "busy, try another" : "welcome");
}

TEST(FallbackReload, RenewedGateTrustKeepsTheLinkOnTheGateInUse) {
    LogCapture log;
    test_pki pki;
    const test_pki::issued cert = pki.issueServer();
    std::string error;
    auto serverTls = tls_server_context::make(cert.cert, cert.key, "", error);
    ASSERT_TRUE(serverTls) << error;
    // The first gate refuses for now, so the client is on the second one.
    GatePeer first(0, serverTls), second(0, serverTls);
    first.autoAnswer(gatecmd::LOGIN, loginAnswer(60));
    second.autoAnswer(gatecmd::LOGIN, loginAnswer(0));

    RPCTimings timings;
    timings.reconnectDelay = 100ms;
    client_mgr_options options;
    options.gate_tls.enabled = true;
    options.gate_tls.ca_file = pki.caFile();
    options.gate_tls.server_name = "gate.test";
    options.gate_fallback = {gate_endpoint{"127.0.0.1", second.port()}};
    auto mgr = std::make_unique<client_mgr>("127.0.0.1", first.port(), timings, options);
    mgr->NoticeLogin(true, "alice", "pw", RPCConnectionPtr());
    ASSERT_TRUE(waitUntil([&] { return figures().login == client_stats::LoginState::logged_in; }, 10s));
    ASSERT_EQ(loginsAt(second), 1u);
    ASSERT_EQ(loginsAt(first), 1u);

    // The same authority, its file written anew: the context is rebuilt, the gates
    // are the same.
    writeFile(pki.caFile(), readFile(pki.caFile()) + "\n");
    gate_settings same;
    same.address = "127.0.0.1";
    same.port = first.port();
    same.tls = options.gate_tls;
    same.fallback = options.gate_fallback;
    std::vector<std::string> needsRestart;
    const std::vector<std::string> changed = mgr->apply(options, same, needsRestart);
    EXPECT_EQ(changed, std::vector<std::string>{"gate_tls_files"});

    // One lost link is no reason to leave the gate in use.
    const std::uint64_t relogins = figures().relogins;
    second.dropLink();
    ASSERT_TRUE(waitUntil([&] { return figures().relogins == relogins + 1; }, 10s));
    EXPECT_EQ(loginsAt(second), 2u);
    EXPECT_EQ(loginsAt(first), 1u) << "the re-login went to the first gate";
    EXPECT_EQ(figures().gate, "127.0.0.1:" + std::to_string(second.port()));
    mgr->stop();
}

}  // namespace
