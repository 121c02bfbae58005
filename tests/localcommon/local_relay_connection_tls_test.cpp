#include "tunnel/local_relay_connection.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "stats/client_stats.h"
#include "dev_relay.h"
#include "localcommon/relay_test_support.h"
#include "pump/relay_move_cache.h"
#include "test_pki.h"
#include "tls/tls_client_context.h"
#include "tls_server_context.h"

// Tunnels whose relay connection speaks TLS (relay_tls): verification against the
// configured trust and name, and what a failed handshake does (one clear line, the end
// of that tunnel only).

namespace {

using devkit::relay_peer;
using devkit::relay_step;
using std::chrono::milliseconds;

class RelayTls : public relaytest::TunnelFixture {
protected:
    RelayTls() : other("other") {
        good = pki.issue(relayCert(false));
        wrongCa = other.issue(relayCert(false));
        expired = pki.issue(relayCert(true));
        test_pki::request c;
        c.commonName = "client";
        c.client = true;
        client = pki.issue(c);
    }

    // The relay's certificate: its name and its loopback address (the common name
    // also names the files, so each kind has its own).
    static test_pki::request relayCert(bool expired) {
        test_pki::request r;
        r.commonName = expired ? "relay-expired" : "relay";
        r.dnsNames = {"relay.test"};
        r.ipAddresses = {"127.0.0.1"};
        r.expired = expired;
        return r;
    }

    void TearDown() override {
        TunnelFixture::TearDown();
        mgr().useTls(nullptr);
    }

    // A relay peer speaking TLS with cert (and demanding client certificates from
    // this test's CA when asked), answering and echoing.
    std::unique_ptr<relay_peer> tlsRelay(const test_pki::issued& cert, bool clientCerts = false) {
        std::string error;
        auto ctx = tls_server_context::make(cert.cert, cert.key,
                                            clientCerts ? pki.caFile() : std::string(), error);
        EXPECT_TRUE(ctx) << error;
        std::unique_ptr<relay_peer> peer(new relay_peer(ctx));
        peer->setScript({relay_step::Send(relay_peer::answer('b', relaytest::flagFor(20))),
                         relay_step::Echo()});
        return peer;
    }

    tls_settings settings(const std::string& serverName = "") const {
        tls_settings s;
        s.enabled = true;
        s.ca_file = pki.caFile();
        s.server_name = serverName;
        return s;
    }

    void useTls(const tls_settings& s) {
        std::string error;
        mgr().useTls(tls_client_context::make(s, error));
    }

    test_pki pki;
    test_pki other;
    test_pki::issued good, wrongCa, expired, client;
};

// Through devrelay in TLS mode, as in use: the local program's bytes go over TLS to
// the relay and on to the far end, which connected plain as role "a", and back.
TEST_F(RelayTls, VerifiedRelayCarriesBytesUnchangedBothWays) {
    struct Case {
        const char* name;
        std::string serverName;  // empty: the relay address is checked
        bool clientCerts;        // the relay wants one, and the client has one
        std::size_t size;
    };
    const Case cases[] = {
        {"the relay's address checked", "", false, 1},
        {"a server name checked and sent", "relay.test", false, 16385},
        {"a client certificate for a relay that wants one", "relay.test", true, 1 << 20},
    };
    client_stats& stats = Singleton<client_stats>::instance();
    const client_stats::Snapshot first = stats.snapshot();
    const int port = listen();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dev_relay::options opts;
        opts.listen_port = 0;
        opts.tls_cert_file = good.cert;
        opts.tls_key_file = good.key;
        if (c.clientCerts) opts.tls_client_ca_file = pki.caFile();
        dev_relay devrelay(opts, [](const std::string&) {});
        std::string error;
        ASSERT_TRUE(devrelay.start(error)) << error;
        tls_settings s = settings(c.serverName);
        if (c.clientCerts) {
            s.cert_file = client.cert;
            s.key_file = client.key;
        }
        useTls(s);

        const std::string flag = relaytest::flagFor(20);
        TestSocket farEnd(devrelay.endpoint().port());
        ASSERT_TRUE(farEnd.send("a" + flag));
        const client_stats::Snapshot before = stats.snapshot();
        const relay_move_cache::figures movesBefore = relay_move_cache::counts();
        Tunnel t = open(port, flag, "127.0.0.1", devrelay.endpoint().port());
        ASSERT_EQ(farEnd.read(78, milliseconds(5000)), "a" + flag);

        const std::string up = relay_peer::pattern(0, c.size);
        const std::string down = relay_peer::pattern(7, c.size);
        bool sentUp = false;
        bool sentDown = false;
        std::thread upWriter([&] { sentUp = t.client->send(up); });
        std::thread downWriter([&] { sentDown = farEnd.send(down); });
        const std::string gotUp = farEnd.read(c.size, milliseconds(20000));
        const std::string gotDown = t.client->read(c.size, milliseconds(20000));
        upWriter.join();
        downWriter.join();
        EXPECT_TRUE(sentUp && sentDown);
        EXPECT_TRUE(gotUp == up) << "far end got " << gotUp.size() << " bytes, not the same";
        EXPECT_TRUE(gotDown == down) << "local got " << gotDown.size() << " bytes, not the same";

        // Counted once each way, moved through buffers (no splice with TLS).
        const client_stats::Snapshot after = stats.snapshot();
        EXPECT_EQ(after.bytesToRelay - before.bytesToRelay, c.size);
        EXPECT_EQ(after.bytesFromRelay - before.bytesFromRelay, c.size);
        EXPECT_EQ(relay_move_cache::counts().pipeTakes, movesBefore.pipeTakes);
        t.client->close();
        std::string rest;
        EXPECT_TRUE(farEnd.readToEof(rest, milliseconds(5000))) << "far end not closed";
    }
    // Three data phases, no failed handshake on the way.
    const client_stats::Snapshot last = stats.snapshot();
    EXPECT_EQ(last.setupCount - first.setupCount, 3u);
    EXPECT_EQ(last.handshakeFailures, first.handshakeFailures);
}

// devrelay passes the far end's clean end on as a close_notify: the local program
// gets the whole answer and a clean end, also when it reads slowly and the answer
// still sits in the sockets, and no end is counted as truncated.
TEST_F(RelayTls, DevrelayPassesACleanEndOnAsCloseNotify) {
    const std::size_t sizes[] = {1, 4 << 20};
    client_stats& stats = Singleton<client_stats>::instance();
    dev_relay::options opts;
    opts.listen_port = 0;
    opts.tls_cert_file = good.cert;
    opts.tls_key_file = good.key;
    dev_relay devrelay(opts, [](const std::string&) {});
    std::string error;
    ASSERT_TRUE(devrelay.start(error)) << error;
    useTls(settings());
    const int port = listen();
    unsigned n = 0;
    for (const std::size_t size : sizes) {
        SCOPED_TRACE(std::to_string(size) + " bytes");
        const std::string flag = relaytest::flagFor(2600 + n++);
        TestSocket farEnd(devrelay.endpoint().port());
        ASSERT_TRUE(farEnd.send("a" + flag));
        const client_stats::Snapshot before = stats.snapshot();
        Tunnel t = open(port, flag, "127.0.0.1", devrelay.endpoint().port());
        ASSERT_EQ(farEnd.read(78, milliseconds(5000)), "a" + flag);
        const std::string answer = relay_peer::pattern(0, size);
        std::thread answering([&] {
            farEnd.send(answer);
            farEnd.shutdownSend();
        });
        const auto relayEnded = [&] { return stats.snapshot().tunnelsEnded > before.tunnelsEnded; };
        std::string got;
        EXPECT_TRUE(relaytest::readSlowlyUntilEnded(*t.client, relayEnded, got));
        answering.join();
        EXPECT_EQ(t.client->closeError(), 0) << "a clean end, not a reset";
        EXPECT_TRUE(got == answer) << "got " << got.size() << " bytes";
        std::string rest;
        EXPECT_TRUE(farEnd.readToEof(rest, milliseconds(5000)));
        const client_stats::Snapshot after = stats.snapshot();
        for (std::size_t why = 0; why < after.relayEnds.size(); ++why) {
            EXPECT_EQ(after.relayEnds[why], before.relayEnds[why]) << "relay end " << why;
        }
        t.client->close();
        EXPECT_TRUE(waitUntil([] { return mgr().lingeringCount() == 0; }, milliseconds(5000)));
    }
}

// How a TLS relay connection ends. The relay's close_notify is a clean end: the whole
// answer, then the local program's end of stream. A stream that ends without it is a
// cut, which an attacker can inject: the program gets a reset, counted as truncated.
// A clean end of the client's own says close_notify too, and does not wait long for
// the answer: not past its bound, and not at all for a relay that just closes.
TEST_F(RelayTls, EndsWithAndWithoutCloseNotify) {
    struct Case {
        const char* name;
        devkit::relay_script tail;  // after the answer
        bool programEnds;           // the local program ends first
        bool reset;                 // the program sees a reset
        std::string relaySaw;       // how the client's side ended at the relay; empty: any
        milliseconds gone;          // the relay connection is closed within this
    };
    const std::size_t answer = 300000;
    relay_timings timings = fastTimings();
    timings.tls_close = milliseconds(2500);
    mgr().setTimings(timings);
    const std::vector<Case> cases = {
        {"relay answers and says close_notify", {relay_step::Source(answer), relay_step::End()},
         false, false, "eof", milliseconds(5000)},
        {"relay answers and closes without close_notify",
         {relay_step::Source(answer), relay_step::Close()}, false, true, "", milliseconds(5000)},
        {"local program ends first, relay closes at its close_notify", {relay_step::Echo()},
         true, false, "eof", milliseconds(1200)},
        {"local program ends first, relay never answers close_notify",
         {relay_step::Pause(milliseconds(60000))}, true, false, "", milliseconds(5000)},
    };
    client_stats& stats = Singleton<client_stats>::instance();
    useTls(settings());
    const int port = listen();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<relay_peer> peer = tlsRelay(good);
        devkit::relay_script script = {
            relay_step::Send(relay_peer::answer('b', relaytest::flagFor(22)))};
        script.insert(script.end(), c.tail.begin(), c.tail.end());
        peer->setScript(script);
        const client_stats::Snapshot before = stats.snapshot();
        Tunnel t = open(port, relaytest::flagFor(22), "127.0.0.1", peer->port());
        ASSERT_TRUE(waitUntil([&] { return stats.snapshot().setupCount > before.setupCount; },
                              milliseconds(5000)))
            << "no data phase";
        std::string got;
        if (c.programEnds) {
            ASSERT_TRUE(t.client->send("ping"));
            t.client->shutdownSend();
            EXPECT_TRUE(t.client->readToEof(got, milliseconds(5000)));
            EXPECT_EQ(t.client->closeError(), 0);
            t.client->close();
            // The relay connection is gone within the close_notify's bound, answered or not.
            EXPECT_TRUE(waitUntil([&] { return relaytest::socketConnectedTo(peer->port()) < 0; },
                                  c.gone));
        } else {
            EXPECT_TRUE(t.client->readToEof(got, milliseconds(10000)));
            if (c.reset) {
                EXPECT_EQ(t.client->closeError(), ECONNRESET);
                EXPECT_TRUE(got == relay_peer::pattern(0, got.size()));
            } else {
                EXPECT_EQ(t.client->closeError(), 0);
                EXPECT_EQ(got.size(), answer);
                EXPECT_TRUE(got == relay_peer::pattern(0, answer));
            }
            t.client->close();
        }
        if (!c.relaySaw.empty()) {
            EXPECT_TRUE(peer->waitDone(0, milliseconds(5000)));
            EXPECT_EQ(peer->info(0).client_end, c.relaySaw);
        }
        const auto truncated = [](const client_stats::Snapshot& s) {
            return s.relayEnds[static_cast<std::size_t>(client_stats::RelayEnd::truncated)];
        };
        EXPECT_EQ(truncated(stats.snapshot()) - truncated(before), c.reset ? 1u : 0u);
        EXPECT_TRUE(waitUntil([] { return mgr().pairCount() == 0; }, milliseconds(5000)));
    }
}

// A TLS relay that cuts its answer (no close_notify) is reported to the local program
// as a reset, but only after every byte the client read from it: a program that reads
// slowly still finds the whole of it, then the reset. A program that stops reading
// gets its reset within the lingering close's limits. (A plain relay's reset: the data
// phase tests.) The "relayFailed|" line and its count stay as they were.
TEST_F(RelayTls, CutAnswerReachesASlowReaderWholeThenAReset) {
    struct Case {
        const char* name;
        bool reads;          // the program reads on (slowly); else it stops until the reset
        std::size_t answer;  // when the program stops reading: what the sockets hold
    };
    const Case cases[] = {
        {"the program reads slowly", true, 4 << 20},
        {"the program stops reading", false, 200000},
    };
    client_stats& stats = Singleton<client_stats>::instance();
    relay_timings timings = fastTimings();
    timings.linger_idle = milliseconds(300);
    mgr().setTimings(timings);
    useTls(settings());
    const int port = listen();
    const std::size_t truncated = static_cast<std::size_t>(client_stats::RelayEnd::truncated);
    unsigned n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<relay_peer> peer = tlsRelay(good);
        peer->setScript({relay_step::Send(relay_peer::answer('b', relaytest::flagFor(24))),
                         relay_step::Source(c.answer), relay_step::Close()});
        const client_stats::Snapshot before = stats.snapshot();
        const std::size_t logFrom = log.text().size();
        Tunnel t = open(port, relaytest::flagFor(2400 + n++), "127.0.0.1", peer->port());
        const auto ended = [&] {
            return stats.snapshot().relayEnds[truncated] > before.relayEnds[truncated];
        };
        std::string got;
        if (c.reads) {
            EXPECT_TRUE(relaytest::readSlowlyUntilEnded(*t.client, ended, got));
            EXPECT_EQ(got.size(), c.answer) << "the answer was cut before the reset";
            EXPECT_TRUE(got == relay_peer::pattern(0, got.size()));
        } else {
            ASSERT_TRUE(waitUntil(ended, milliseconds(10000)));
            // Nothing drains: the reset comes at the idle limit.
            EXPECT_TRUE(waitUntil([] { return mgr().lingeringCount() == 0; }, milliseconds(5000)));
            EXPECT_TRUE(t.client->readToEof(got, milliseconds(5000)));
        }
        EXPECT_EQ(t.client->closeError(), ECONNRESET) << "a cut answer must not end cleanly";
        EXPECT_EQ(stats.snapshot().relayEnds[truncated] - before.relayEnds[truncated], 1u);
        EXPECT_NE(log.text().find("relayFailed| isLocal=0| reason=truncated|", logFrom),
                  std::string::npos);
        t.client->close();
        EXPECT_TRUE(waitUntil([] { return mgr().lingeringCount() == 0; }, milliseconds(5000)));
        EXPECT_TRUE(waitUntil([] { return mgr().pairCount() == 0; }, milliseconds(5000)));
    }
}

// The relay answers and says close_notify while the local program is still sending:
// the client's own close_notify must follow the write into the TLS stream that is in
// flight, never be lost behind it. Several rounds, as the write's and the close's
// completions meet in either order.
TEST_F(RelayTls, CleanEndDuringAnUploadStillSaysCloseNotify) {
    useTls(settings());
    const int port = listen();
    std::unique_ptr<relay_peer> peer = tlsRelay(good);
    const std::size_t answer = 100000;
    peer->setScript({relay_step::Send(relay_peer::answer('b', relaytest::flagFor(25))),
                     relay_step::Pause(milliseconds(50)), relay_step::Source(answer),
                     relay_step::End()});
    // More than the sockets between them hold: the relay reads nothing until its end,
    // so the client's write into the TLS stream is still in flight when the relay's
    // close_notify arrives.
    const std::string upload(16 << 20, 'u');
    for (unsigned round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Tunnel t = open(port, relaytest::flagFor(2500 + round), "127.0.0.1", peer->port());
        std::thread uploader([&] { t.client->send(upload); });
        std::string got;
        EXPECT_TRUE(t.client->readToEof(got, milliseconds(10000)));
        EXPECT_EQ(t.client->closeError(), 0);
        EXPECT_EQ(got.size(), answer);
        EXPECT_TRUE(peer->waitDone(t.relayIndex, milliseconds(5000)));
        EXPECT_EQ(peer->info(t.relayIndex).client_end, "eof") << "no close_notify from the client";
        t.client->shutdownSend();
        uploader.join();
        t.client->close();
        EXPECT_TRUE(waitUntil([] { return mgr().pairCount() == 0; }, milliseconds(5000)));
        EXPECT_TRUE(waitUntil([] { return mgr().lingeringCount() == 0; }, milliseconds(5000)));
    }
}

// The tunnels after the first to a TLS relay resume its session instead of a full
// handshake, counted, with either protocol version. With a client certificate, TLS 1.2
// sessions are not resumed: a relay that verifies clients and set no session id
// context would refuse every such handshake outright.
TEST_F(RelayTls, LaterTunnelsResumeTheSession) {
    const struct {
        const char* name;
        int maxVersion;
        bool clientCerts;
        bool sessionContext;  // the relay sets a session id context
        int resumed;          // of the three tunnels
    } cases[] = {
        {"TLS 1.3 tickets", TLS1_3_VERSION, false, true, 2},
        {"TLS 1.2 sessions", TLS1_2_VERSION, false, true, 2},
        {"TLS 1.3 with a client certificate", TLS1_3_VERSION, true, true, 2},
        {"TLS 1.2 with a client certificate, no session id context", TLS1_2_VERSION, true,
         false, 0},
    };
    client_stats& stats = Singleton<client_stats>::instance();
    const int port = listen();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        auto ctx = tls_server_context::make(good.cert, good.key,
                                            c.clientCerts ? pki.caFile() : std::string(), error);
        ASSERT_TRUE(ctx) << error;
        SSL_CTX_set_max_proto_version(ctx->native_handle(), c.maxVersion);
        if (!c.sessionContext) {
            static const unsigned char none[1] = {0};
            SSL_CTX_set_session_id_context(ctx->native_handle(), none, 0);
        }
        std::unique_ptr<relay_peer> peer(new relay_peer(ctx));
        peer->setScript({relay_step::Send(relay_peer::answer('b', relaytest::flagFor(23))),
                         relay_step::Echo()});
        tls_settings s = settings("relay.test");
        if (c.clientCerts) {
            s.cert_file = client.cert;
            s.key_file = client.key;
        }
        useTls(s);
        const std::uint64_t before = stats.snapshot().tlsResumed;
        for (int i = 0; i < 3; ++i) {
            Tunnel t = open(port, relaytest::flagFor(23), "127.0.0.1", peer->port());
            ASSERT_TRUE(t.client->send("ping"));
            ASSERT_EQ(t.client->read(4, milliseconds(5000)), "ping") << "tunnel " << i;
            t.client->close();
            EXPECT_TRUE(waitUntil([] { return mgr().pairCount() == 0; }, milliseconds(5000)));
        }
        EXPECT_EQ(stats.snapshot().tlsResumed - before, static_cast<std::uint64_t>(c.resumed));
    }
    EXPECT_NE(stats.prometheusText().find("\nclient_relay_tls_resumed_total "), std::string::npos);
}

TEST_F(RelayTls, FailedVerificationEndsOnlyThatTunnelWithItsReason) {
    struct Case {
        const char* name;
        const test_pki::issued* cert;  // null: a plain relay
        bool clientCerts;              // the relay wants a client certificate
        tls_settings settings;
        std::string reason;
    };
    tls_settings noClientCert = settings("relay.test");
    tls_settings missingCa = settings();
    missingCa.ca_file = "/nonexistent/ca.pem";
    const std::vector<Case> cases = {
        {"another CA's certificate", &wrongCa, false, settings(),
         "reason=certificate verify failed: unable to get local issuer certificate|"},
        {"a name the certificate does not carry", &good, false, settings("other.test"),
         "reason=certificate verify failed: hostname mismatch|"},
        {"an expired certificate", &expired, false, settings("relay.test"),
         "reason=certificate verify failed: certificate has expired|"},
        {"a relay that speaks no TLS", nullptr, false, settings(), "msg=hand shake failed|"},
        {"no client certificate for a relay that wants one", &good, true, noClientCert,
         "reason=tlsv13 alert certificate required|"},
        {"a trust file that cannot be read", &good, false, missingCa,
         "reason=ca_file /nonexistent/ca.pem cannot be used: No such file or directory"},
    };

    // A tunnel that works, open while the others fail.
    std::unique_ptr<relay_peer> working = tlsRelay(good);
    useTls(settings());
    const int port = listen();
    Tunnel kept = open(port, relaytest::flagFor(20), "127.0.0.1", working->port());
    ASSERT_TRUE(kept.client->send("before"));
    ASSERT_EQ(kept.client->read(6, milliseconds(5000)), "before");

    client_stats& stats = Singleton<client_stats>::instance();
    const client_stats::Snapshot before = stats.snapshot();
    std::size_t failures = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<relay_peer> peer;
        if (c.cert) {
            peer = tlsRelay(*c.cert, c.clientCerts);
        } else {
            peer.reset(new relay_peer());
            peer->setScript({relay_step::Close()});
        }
        useTls(c.settings);
        Tunnel t = open(port, relaytest::flagFor(21), "127.0.0.1", peer->port());
        std::string got;
        EXPECT_TRUE(t.client->readToEof(got, milliseconds(5000))) << "local program not closed";
        EXPECT_TRUE(got.empty());
        ++failures;
        const auto tlsFailures = [](const client_stats::Snapshot& s) {
            return s.handshakeFailures[static_cast<std::size_t>(client_stats::HandshakeFailure::tls)];
        };
        EXPECT_EQ(tlsFailures(stats.snapshot()) - tlsFailures(before), failures);
        // What the operator needs to fix it.
        EXPECT_TRUE(log.contains(c.reason)) << log.text();
        // The flag never reached a relay that failed verification.
        if (c.cert) {
            EXPECT_TRUE(peer->info(0).record.empty());
        }
        EXPECT_TRUE(waitUntil([] { return mgr().pairCount() == 1; }, milliseconds(5000)));
    }

    // Each failure counted once, as a TLS failure.
    const client_stats::Snapshot after = stats.snapshot();
    const auto count = [](const client_stats::Snapshot& s, client_stats::HandshakeFailure f) {
        return s.handshakeFailures[static_cast<std::size_t>(f)];
    };
    using F = client_stats::HandshakeFailure;
    EXPECT_EQ(count(after, F::tls) - count(before, F::tls), cases.size());
    EXPECT_EQ(count(after, F::connect), count(before, F::connect));
    EXPECT_EQ(count(after, F::exchange), count(before, F::exchange));

    ASSERT_TRUE(kept.client->send("after"));
    EXPECT_EQ(kept.client->read(5, milliseconds(5000)), "after");
    kept.client->close();
}

}  // namespace
