#include "dev_relay.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_socket.h"
#include "test_pki.h"
#include "event_lines.h"
#include "sync_list.h"

namespace {

using client_test::sawEvent;
using std::chrono::milliseconds;

const std::string kFlag =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789AB==123456789==";

// A relay on an ephemeral loopback port with a short pair timeout; its event lines
// are collected for the checks.
class DevRelayTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(kFlag.size(), 77u);
        dev_relay::options opts;
        opts.listen_port = 0;
        opts.pair_timeout = milliseconds(300);
        relay.reset(new dev_relay(opts, [this](const std::string& line) { events.push(line); }));
        std::string error;
        ASSERT_TRUE(relay->start(error)) << error;
    }
    void TearDown() override { relay.reset(); }

    unsigned short port() const { return relay->endpoint().port(); }


    SyncList<std::string> events;
    std::unique_ptr<dev_relay> relay;
};

TEST_F(DevRelayTest, PairsSameFlagAnswersEachRoleAndCarriesBothWays) {
    // The record may arrive in any pieces, and tunnel bytes sent behind it before the
    // pairing must not be taken for part of the record.
    const std::vector<std::vector<std::size_t>> splits = {{78}, {1, 30, 47}, {77, 1}};
    for (const auto& split : splits) {
        TestSocket a(port());
        TestSocket b(port());
        std::size_t at = 0;
        const std::string recordA = "a" + kFlag;
        for (std::size_t piece : split) {
            ASSERT_TRUE(a.send(recordA.substr(at, piece)));
            at += piece;
            ASSERT_TRUE(a.waitPeerRead()) << "the relay did not read the piece";
        }
        ASSERT_TRUE(a.send("early"));
        ASSERT_TRUE(b.send("b" + kFlag));

        EXPECT_EQ(a.read(78), "a" + kFlag);
        EXPECT_EQ(b.read(78), "b" + kFlag);
        EXPECT_EQ(b.read(5), "early");
        ASSERT_TRUE(b.send("from b"));
        EXPECT_EQ(a.read(6), "from b");

        a.close();  // either end closing closes the other
        EXPECT_TRUE(b.waitClosed());
    }
    EXPECT_TRUE(sawEvent(events, "paired flag=***"));
    EXPECT_TRUE(sawEvent(events, "closed why=a closed"));
}

TEST_F(DevRelayTest, CarriesALargeTransferUnchanged) {
    TestSocket a(port());
    TestSocket b(port());
    ASSERT_TRUE(a.send("a" + kFlag));
    ASSERT_TRUE(b.send("b" + kFlag));
    ASSERT_EQ(a.read(78).size(), 78u);
    ASSERT_EQ(b.read(78).size(), 78u);

    std::string data(1 << 20, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    std::thread writer([&] { a.send(data); });
    const std::string got = b.read(data.size(), milliseconds(10000));
    writer.join();
    EXPECT_TRUE(got == data) << "received " << got.size() << " bytes, not the ones sent";
}

TEST_F(DevRelayTest, ClosesUnpairedConnectionsAfterThePairTimeout) {
    TestSocket silent(port());                // never sends its record
    TestSocket waiting(port());               // sends it, but no partner comes
    ASSERT_TRUE(waiting.send("a" + kFlag));
    EXPECT_TRUE(silent.waitClosed(milliseconds(3000)));
    EXPECT_TRUE(waiting.waitClosed(milliseconds(3000)));
    EXPECT_TRUE(sawEvent(events, "unpaired timeout before record"));
    EXPECT_TRUE(sawEvent(events, "unpaired timeout role=a flag=***"));

    // The timed-out one left no trace: a new pair with the same flag works.
    TestSocket a(port());
    TestSocket b(port());
    ASSERT_TRUE(a.send("a" + kFlag));
    ASSERT_TRUE(b.send("b" + kFlag));
    EXPECT_EQ(a.read(78), "a" + kFlag);
}

TEST_F(DevRelayTest, RejectsGarbageAndDuplicatesButKeepsServing) {
    TestSocket badRole(port());
    ASSERT_TRUE(badRole.send("x" + kFlag));
    EXPECT_TRUE(badRole.waitClosed(milliseconds(1000)));
    EXPECT_TRUE(sawEvent(events, "rejected role=0x78"));

    {
        TestSocket shortRecord(port());
        ASSERT_TRUE(shortRecord.send("a" + kFlag.substr(0, 9)));
    }
    EXPECT_TRUE(sawEvent(events, "closed before record bytes=10"));

    // A second "a" for a waiting flag goes; the first keeps its place.
    TestSocket first(port());
    ASSERT_TRUE(first.send("a" + kFlag));
    ASSERT_TRUE(sawEvent(events, "waiting role=a"));
    TestSocket second(port());
    ASSERT_TRUE(second.send("a" + kFlag));
    EXPECT_TRUE(second.waitClosed(milliseconds(250)));
    EXPECT_TRUE(sawEvent(events, "rejected duplicate role=a"));
    TestSocket b(port());
    ASSERT_TRUE(b.send("b" + kFlag));
    EXPECT_EQ(first.read(78), "a" + kFlag);
    EXPECT_EQ(b.read(78), "b" + kFlag);

    for (const auto& line : events.snapshot()) {
        EXPECT_EQ(line.find(kFlag.substr(0, 20)), std::string::npos) << "flag in clear: " << line;
    }
}

TEST(DevRelayOptions, LoadsTheRelaySectionAndRefusesBadValues) {
    char path[] = "/tmp/devrelay-test-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const auto write = [&](const std::string& text) {
        ASSERT_EQ(ftruncate(fd, 0), 0);
        ASSERT_EQ(pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    };

    write("[relay]\nlisten_ip=::1\nlisten_port=7100   ; comment\npair_timeout=5\n"
          "tls_cert_file=/etc/r.pem\ntls_key_file=/etc/r.key\ntls_client_ca_file=/etc/ca.pem\n");
    dev_relay::options opts;
    std::string error;
    ASSERT_TRUE(dev_relay::loadOptions(path, opts, error)) << error;
    EXPECT_EQ(opts.listen_ip, "::1");
    EXPECT_EQ(opts.listen_port, 7100);
    EXPECT_EQ(opts.pair_timeout, milliseconds(5000));
    EXPECT_EQ(opts.tls_cert_file, "/etc/r.pem");
    EXPECT_EQ(opts.tls_key_file, "/etc/r.key");
    EXPECT_EQ(opts.tls_client_ca_file, "/etc/ca.pem");

    for (const std::string bad : {"[relay]\nlisten_port=70000\n", "[relay]\npair_timeout=0\n",
                                  "[other]\nx=1\n", "[relay\n", "[relay]\ntls_cert_file=r.pem\n",
                                  "[relay]\ntls_key_file=r.key\n",
                                  "[relay]\ntls_client_ca_file=ca.pem\n"}) {
        write(bad);
        dev_relay::options o;
        EXPECT_FALSE(dev_relay::loadOptions(path, o, error)) << bad;
        EXPECT_FALSE(error.empty());
    }
    close(fd);
    unlink(path);

    dev_relay::options example;
    EXPECT_TRUE(dev_relay::loadOptions(CLIENT_SOURCE_DIR "/devkit/devrelay.ini.example", example, error))
        << error;
    EXPECT_TRUE(example.tls_cert_file.empty());
}

// devrelay in TLS mode still serves plain connections (the gate's far end connects
// plain); a connection that opens like TLS but is not ends alone, with its reason.
// (TLS tunnels through it are shown with the client's own relay connections.)
TEST(DevRelayTls, ServesPlainPairsAndEndsABrokenHandshakeAlone) {
    test_pki pki;
    const test_pki::issued cert = pki.issueServer();
    SyncList<std::string> events;
    dev_relay::options opts;
    opts.listen_port = 0;
    opts.tls_cert_file = cert.cert;
    opts.tls_key_file = cert.key;
    dev_relay relay(opts, [&events](const std::string& line) { events.push(line); });
    std::string error;
    ASSERT_TRUE(relay.start(error)) << error;
    const unsigned short port = relay.endpoint().port();

    // A TLS record header announcing a handshake, then bytes no TLS peer sends.
    TestSocket broken(port);
    ASSERT_TRUE(broken.send(std::string("\x16\x03\x01\x00\x08", 5) + "no hello"));
    EXPECT_TRUE(broken.waitClosed(milliseconds(3000)));
    EXPECT_TRUE(events.waitUntil(
        [](const std::vector<std::string>& lines) {
            for (const auto& l : lines) {
                if (l.find("tls handshake failed error=") != std::string::npos) return true;
            }
            return false;
        },
        milliseconds(3000)));

    TestSocket a(port);
    TestSocket b(port);
    ASSERT_TRUE(a.send("a" + kFlag));
    ASSERT_TRUE(b.send("b" + kFlag));
    EXPECT_EQ(a.read(78), "a" + kFlag);
    EXPECT_EQ(b.read(78), "b" + kFlag);
    ASSERT_TRUE(a.send("plain"));
    EXPECT_EQ(b.read(5), "plain");

    // Only a certificate and its key together make a TLS relay that starts.
    dev_relay::options unusable = opts;
    unusable.tls_key_file = pki.directory() + "/missing.key";
    dev_relay refused(unusable, [](const std::string&) {});
    EXPECT_FALSE(refused.start(error));
    EXPECT_NE(error.find("missing.key"), std::string::npos) << error;
}

}  // namespace
