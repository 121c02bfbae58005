// Resumed TLS sessions through the running client: a tunnel that resumes skips the
// relay's certificate, so the sessions end with the certificate they were verified
// with. Real client binary, devgate and a devrelay speaking TLS on loopback.

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "client_stack_test.h"
#include "log_text.h"
#include "metrics_scrape.h"
#include "peer_process.h"
#include "test_pki.h"
#include "text_file.h"
#include "wait_until.h"

namespace {

using namespace client_test;
using namespace std::chrono_literals;

class TlsResumption : public ClientStackTest {};

// A relay certificate that expires while the client runs: tunnels resume until then,
// and the first tunnel afterwards makes a full handshake, which refuses the certificate
// (before, every resumed tunnel went on accepting it).
TEST_F(TlsResumption, EndsWithTheRelaysCertificate) {
    Layout l;
    l.metrics = true;
    build(l);
    test_pki ca("relay");
    test_pki::request r;
    r.commonName = "relay.test";
    r.dnsNames = {"relay.test"};
    r.validFor = 4;
    const std::time_t ends = std::time(nullptr) + r.validFor;
    const test_pki::issued cert = ca.issue(r);
    relay.reset();
    const std::string dir = box.dir + "/relay-tls";
    std::filesystem::create_directories(dir);
    writeFile(dir + "/relay.ini",
              "[relay]\ntls_cert_file=" + cert.cert + "\ntls_key_file=" + cert.key + "\n");
    relay = std::make_unique<PeerProcess>(
        dir, "devrelay",
        std::vector<std::string>{"-c", dir + "/relay.ini", "--listen",
                                 "127.0.0.1:" + std::to_string(relayPort)});
    ASSERT_TRUE(relay->waitOutput("devrelay speaks TLS")) << relay->output();
    writeFile(box.dir + "/client.conf", readFile(box.dir + "/client.conf") +
                                            "relay_tls=1\nrelay_server_name=relay.test\n"
                                            "relay_ca_file=" + ca.caFile() + "\n");
    ASSERT_NO_FATAL_FAILURE(startClient());

    const auto resumed = [&] { return scrape(metricsPort)["client_relay_tls_resumed_total"]; };
    ASSERT_TRUE(freshTunnelWorks(4096, 1));
    ASSERT_TRUE(freshTunnelWorks(4096, 2));
    ASSERT_TRUE(waitUntil([&] { return resumed() == "1"; })) << resumed();
    ASSERT_LT(std::time(nullptr), ends) << "too slow to see a resumption before the end";

    // The second of notAfter may begin a second after ends was taken.
    ASSERT_TRUE(waitUntil([&] { return std::time(nullptr) > ends + 1; }, 10s));
    EXPECT_FALSE(freshTunnelWorks(4096, 3));
    EXPECT_TRUE(waitUntil([&] {
        return countOf(box.workerLog(), "certificate verify failed: certificate has expired") > 0;
    })) << box.workerLog();
    EXPECT_EQ(resumed(), "1");
    stopClientCleanly();
}

}  // namespace
