#include "gate_test_link.h"

#include <gtest/gtest.h>

#include <memory>

#include "gate_peer.h"
#include "gatemessage.pb.h"
#include "proxy/proxy_settings.h"
#include "rpc_test_support.h"
#include "tls/tls_client_context.h"

GateTestLink::GateTestLink(GatePeer& peer, const tls_settings& s, const RPCTimings& timings)
    : invoker(peer.address(), peer.port(), true, timings) {
    setUp(&s, "");
}

GateTestLink::GateTestLink(GatePeer& peer, const tls_settings& s)
    : GateTestLink(peer, s, rpc_test_support::fastTimings()) {}

GateTestLink::GateTestLink(const std::string& host, unsigned short port, const tls_settings* s,
                           const std::string& proxy)
    : invoker(host, port, true, rpc_test_support::fastTimings()) {
    setUp(s, proxy);
}

void GateTestLink::setUp(const tls_settings* s, const std::string& proxy) {
    // The callbacks push into members declared before invoker, which is therefore destroyed first,
    // while those lists still exist.
    invoker.connectedCallback = [this](const RPCConnectionPtr&) { connected.push(1); };
    invoker.registerEvent(gatecmd::PUSH_MESSAGE,
                          [this](const RPCConnectionPtr&, ProtoMsgPtr msg, ReplyFunc) {
                              auto push =
                                  std::dynamic_pointer_cast<GateMessage::PushMessageRequest>(msg);
                              // A push that is not a PushMessageRequest is recorded as "?", so it
                              // still counts as an arrival.
                              pushed.push(push ? push->message() : "?");
                          });
    std::string error;
    if (s) invoker.useTls(tls_client_context::make(*s, error));
    if (proxy.empty()) return;
    proxy_settings p;
    EXPECT_TRUE(proxy_settings::parse(proxy, p, error)) << error;
    invoker.useProxy(p);
}

void GateTestLink::loginWorks(GatePeer& gate) {
    GateMessage::LoginResponse ok;
    ok.set_retsult(0);
    ok.set_relayip("10.0.0.2");
    // Registered before start(), so the login request is sure to find its handler.
    gate.autoAnswer(gatecmd::LOGIN, ok);
    invoker.start();
    // The connection is fetched only after a connect has been recorded. A failed ASSERT leaves
    // just this function, so a caller that must stop too has to check for the fatal failure.
    ASSERT_TRUE(connected.waitForCount(1, rpc_test_support::kWait));
    invoker.getConnection()->ASyncInvoke(rpc_test_support::loginRequest("u"), gatecmd::LOGIN,
                                         calls.fn(), nullptr, 20);
    ASSERT_TRUE(calls.results.waitForCount(1, rpc_test_support::kWait));
    EXPECT_EQ(calls.results.snapshot()[0].reason, REASON_OK);
    auto resp = std::dynamic_pointer_cast<GateMessage::LoginResponse>(calls.results.snapshot()[0].msg);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->relayip(), "10.0.0.2");
}
