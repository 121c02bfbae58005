// TLS on the gate link: the invoker and GateClientService against a gate peer that
// speaks TLS (or not), with certificates made at test time.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "rpc/RPCInvokerBase.h"
#include "call_recorder.h"
#include "rpc_test_support.h"
#include "gate_client_service.h"
#include "gate_peer.h"
#include "gate_test_link.h"
#include "gatemessage.pb.h"
#include "log_capture.h"
#include "sync_list.h"
#include "test_certificates.h"
#include "tls/tls_client_context.h"
#include "tls_server_context.h"

using namespace std::chrono_literals;

namespace {

using rpc_test_support::fastTimings;
using rpc_test_support::kWait;

// The certificates every case draws on: ours, another CA's, an expired one, a client's.
class GateLinkTls : public ::testing::Test, public test_certificates {
protected:
    typedef GateTestLink Link;

    // A login answered by the gate and an event from it, both through the link.
    void loginAndEventWork(GatePeer& gate, Link& link) {
        ASSERT_NO_FATAL_FAILURE(link.loginWorks(gate));
        GateMessage::PushMessageRequest hi;
        hi.set_message(std::string(6000, 'h'));  // more than one TLS record's worth
        gate.sendEvent(gatecmd::PUSH_MESSAGE, hi);
        ASSERT_TRUE(link.pushed.waitForCount(1, kWait));
        EXPECT_EQ(link.pushed.snapshot()[0], hi.message());
    }
};

TEST_F(GateLinkTls, VerifiedLinkCarriesTheSameFrames) {
    const struct {
        const char* name;
        std::string serverName;
    } cases[] = {{"by name", "gate.test"}, {"by the gate's address", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GatePeer gate(0, serverContext(good));
        Link link(gate, settings(c.serverName));
        // The gate speaks only TLS: frames that arrive have passed the handshake.
        loginAndEventWork(gate, link);
        EXPECT_EQ(link.connected.size(), 1u);
        EXPECT_EQ(gate.accepted.size(), 1u);
    }
}

// Each refusal is logged with its reason and retried like a failed connect; the
// link never comes up and nothing is sent in the clear.
TEST_F(GateLinkTls, RefusedCertificatesAreLoggedAndRetried) {
    const struct {
        const char* name;
        const test_pki::issued* cert;
        std::string serverName;
        const char* reason;
    } cases[] = {
        {"wrong CA", &wrongCa, "gate.test", "unable to get local issuer certificate"},
        {"wrong name", &good, "other.test", "hostname mismatch"},
        {"expired", &expired, "gate.test", "certificate has expired"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        GatePeer gate(0, serverContext(*c.cert));
        Link link(gate, settings(c.serverName));
        link.invoker.start();
        const std::string line = std::string("handleHandshake| peerip=127.0.0.1| peerport=") +
                                 std::to_string(gate.port()) +
                                 "| error=certificate verify failed: " + c.reason +
                                 "| msg=hand shake failed|";
        EXPECT_TRUE(log.waitFor(line, kWait, 2)) << log.text();
        EXPECT_TRUE(gate.accepted.waitForCount(2, kWait));
        link.invoker.stop();
        EXPECT_EQ(link.connected.size(), 0u);
        EXPECT_EQ(gate.frames.size(), 0u);
    }
}

// A gate that does not speak TLS reads the client's hello as a frame header and
// waits for a body that never comes: the handshake's time limit ends the attempt.
TEST_F(GateLinkTls, PlainGateFailsCleanlyAndIsRetried) {
    GatePeer gate;
    RPCTimings timings = fastTimings();
    timings.deadIdleSec = 1;
    Link link(gate, settings("gate.test"), timings);
    link.invoker.start();
    // The gate never closes: each attempt the client ends itself, then tries again.
    EXPECT_TRUE(gate.closedLinks.waitForCount(2, kWait));
    EXPECT_TRUE(gate.accepted.waitForCount(2, kWait));
    link.invoker.stop();
    EXPECT_EQ(link.connected.size(), 0u);
}

// A clean end of the link says close_notify, so that the gate can tell it from a cut:
// when the client stops, and when it drops a link to make a new one.
TEST_F(GateLinkTls, CleanEndsSendCloseNotify) {
    const struct {
        const char* name;
        bool stopping;  // the client stops (else: the link is replaced)
    } cases[] = {{"client stopping", true}, {"link replaced", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GatePeer gate(0, serverContext(good));
        Link link(gate, settings("gate.test"));
        loginAndEventWork(gate, link);
        if (c.stopping) {
            link.invoker.stop();
        } else {
            link.invoker.getConnection()->stop(REASON_CLOSED, true);
            EXPECT_TRUE(link.connected.waitForCount(2, kWait)) << "no new link";
        }
        ASSERT_TRUE(gate.closeReasons.waitForCount(1, kWait));
        // "peer closed" is the gate's word for a close_notify; a bare TCP end reads as
        // a truncated stream.
        EXPECT_EQ(gate.closeReasons.snapshot()[0], "peer closed");
        link.invoker.stop();
    }
}

TEST_F(GateLinkTls, MutualTlsWhenTheGateDemandsAClientCertificate) {
    {
        SCOPED_TRACE("with a client certificate");
        GatePeer gate(0, serverContext(good, pki.caFile()));
        tls_settings s = settings("gate.test");
        s.cert_file = client.cert;
        s.key_file = client.key;
        Link link(gate, s);
        loginAndEventWork(gate, link);
    }
    {
        // TLS 1.3 ends the client's handshake before the gate checks: the refusal
        // arrives as the first read, and the link is retried as after any read error.
        SCOPED_TRACE("without");
        LogCapture log;
        GatePeer gate(0, serverContext(good, pki.caFile()));
        Link link(gate, settings("gate.test"));
        link.invoker.start();
        ASSERT_TRUE(gate.closedLinks.waitForCount(2, kWait));
        EXPECT_NE(gate.closeReasons.snapshot()[0].find("hand shake failed"), std::string::npos)
            << gate.closeReasons.snapshot()[0];
        link.invoker.stop();
        EXPECT_EQ(gate.frames.size(), 0u);
    }
}

TEST_F(GateLinkTls, UnusableSettingsNeverFallBackToAPlainLink) {
    LogCapture log;
    GatePeer gate;
    tls_settings s = settings("gate.test");
    s.ca_file = "/nonexistent/ca.pem";
    Link link(gate, s);
    link.invoker.start();
    EXPECT_TRUE(log.waitFor("msg=TLS settings cannot be used, not connecting|", kWait, 2));
    link.invoker.stop();
    EXPECT_EQ(gate.accepted.size(), 0u);
}

}  // namespace
