#include "bench_relay.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include "bench/bench_test_support.h"
#include "bench_flag.h"
#include "relay_peer.h"
#include "event_lines.h"
#include "sync_list.h"
#include "test_pki.h"
#include "wait_until.h"

namespace {

using boost::asio::ip::make_address;
using client_test::sawEvent;
using boost::asio::ip::tcp;
using std::chrono::milliseconds;

// A relay with one handshake and one forward listener on ephemeral loopback ports,
// the forward one leading to `target`; its event lines are collected.
class BenchRelayTest : public ::testing::Test {
protected:
    void SetUp() override {
        bench_relay::options opts;
        opts.handshake.emplace_back(make_address("127.0.0.1"), 0);
        opts.forward.emplace_back(tcp::endpoint(make_address("127.0.0.1"), 0),
                                  tcp::endpoint(make_address("127.0.0.1"), target.port));
        relay.reset(new bench_relay(opts, [this](const std::string& line) { events.push(line); }));
        std::string error;
        ASSERT_TRUE(relay->start(error)) << error;
    }

    unsigned short handshakePort() const { return relay->endpoints()[0].port(); }
    unsigned short forwardPort() const { return relay->endpoints()[1].port(); }

    std::string recordFor(unsigned short port) const {
        return "b" + bench_flag::encode(tcp::endpoint(make_address("127.0.0.1"), port));
    }


    TestListener target;
    SyncList<std::string> events;
    std::unique_ptr<bench_relay> relay;
};

TEST_F(BenchRelayTest, ForwardCarriesBothDirectionsAtOnceUnchanged) {
    // More than the sockets and pipes hold, both ways at the same time: a pump that
    // lets one direction wait on the other, or loses a partial move, shows here.
    const std::size_t size = 8 << 20;
    const std::string up = devkit::relay_peer::pattern(0, size);
    const std::string down = devkit::relay_peer::pattern(7, size);
    TestSocket local(forwardPort());
    auto far = target.accept();
    ASSERT_TRUE(far);
    std::thread sendUp([&] { EXPECT_TRUE(local.send(up)); });
    std::thread sendDown([&] { EXPECT_TRUE(far->send(down)); });
    const std::string gotUp = far->read(size, std::chrono::seconds(20));
    const std::string gotDown = local.read(size, std::chrono::seconds(20));
    sendUp.join();
    sendDown.join();
    EXPECT_TRUE(gotUp == up) << "upload: " << gotUp.size() << " of " << size
                             << " bytes, or altered";
    EXPECT_TRUE(gotDown == down) << "download: " << gotDown.size() << " of " << size
                                 << " bytes, or altered";
}

TEST_F(BenchRelayTest, PassesEndOfStreamOnOneWayAndKeepsTheOtherOpen) {
    TestSocket local(forwardPort());
    auto far = target.accept();
    ASSERT_TRUE(far);
    ASSERT_TRUE(local.send("last words"));
    local.shutdownSend();
    EXPECT_EQ(far->read(10), "last words");
    EXPECT_TRUE(far->waitClosed());  // end of stream, after every byte before it
    ASSERT_TRUE(far->send("the answer"));
    EXPECT_EQ(local.read(10), "the answer");
    far->close();
    EXPECT_TRUE(local.waitClosed());
}

TEST_F(BenchRelayTest, WritingToAFarEndThatHasGoneEndsThatTunnelOnly) {
    // The far end closes; its end of stream reaches the local side, which goes on
    // sending. The relay's writes then meet the far end's reset: EPIPE, which comes
    // with SIGPIPE for a process that does not ignore it. It must end this tunnel and
    // nothing else.
    {
        TestSocket local(forwardPort());
        auto far = target.accept();
        ASSERT_TRUE(far);
        far->close();
        EXPECT_TRUE(local.waitClosed());
        // Sends until a send fails: the relay has ended the tunnel (or, if it never
        // does, the send time-out ends it).
        const std::string chunk(64 << 10, 'x');
        waitUntil([&] { return !local.send(chunk); }, std::chrono::seconds(20));
    }
    EXPECT_TRUE(sawEvent(events, "benchrelay forward on"));  // still delivering events
    TestSocket next(forwardPort());
    auto far = target.accept();
    ASSERT_TRUE(far);
    ASSERT_TRUE(next.send("still here"));
    EXPECT_EQ(far->read(10), "still here");
}

TEST_F(BenchRelayTest, HandshakeAnswersTheRecordAndConnectsToTheFlagsTarget) {
    // The record may arrive in any pieces; tunnel bytes right behind it are the
    // target's, not part of the record.
    const std::vector<std::vector<std::size_t>> splits = {{78}, {1, 30, 47}, {77, 1}};
    for (const auto& split : splits) {
        const std::string record = recordFor(target.port);
        TestSocket local(handshakePort());
        std::size_t at = 0;
        for (std::size_t piece : split) {
            ASSERT_TRUE(local.send(record.substr(at, piece)));
            at += piece;
            ASSERT_TRUE(local.waitPeerRead()) << "the relay did not read the piece";
        }
        ASSERT_TRUE(local.send("early"));
        auto far = target.accept();
        ASSERT_TRUE(far);
        EXPECT_EQ(local.read(78), record);
        EXPECT_EQ(far->read(5), "early");
        ASSERT_TRUE(far->send("from the target"));
        EXPECT_EQ(local.read(15), "from the target");
    }
}

TEST_F(BenchRelayTest, HandshakeThatCannotBeServedClosesWithoutAnAnswer) {
    unsigned short refusingPort = 0;
    {
        TestListener gone;  // nobody listens there once it is closed
        refusingPort = gone.port;
    }
    struct Case {
        const char* name;
        std::string bytes;
        const char* event;
    };
    const std::vector<Case> cases = {
        {"flag from elsewhere", "b" + std::string(77, 'Q'), "tunnel failed: flag names no target"},
        {"target refuses", recordFor(refusingPort), "tunnel failed: connect to 127.0.0.1:"},
        {"record cut short", recordFor(target.port).substr(0, 30),
         "tunnel failed: record read after 30"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestSocket local(handshakePort());
        ASSERT_TRUE(local.send(c.bytes));
        if (c.bytes.size() < 78) local.shutdownSend();
        EXPECT_EQ(local.read(78, milliseconds(3000)), "");
        EXPECT_TRUE(local.waitClosed());
        EXPECT_TRUE(sawEvent(events, c.event));
    }
}

// The TLS listeners: TLS toward the client (verified against the test authority),
// plain toward the target, and the target's end passed on as close_notify, so that
// the client sees a whole answer and a clean end, never a cut.
TEST(BenchRelayTls, CarriesTheTunnelAndPassesTheTargetsEndAsCloseNotify) {
    namespace asio = boost::asio;
    test_pki pki;
    const test_pki::issued cert = pki.issueServer();
    TestListener target;
    bench_relay::options opts;
    opts.tlsHandshake.emplace_back(make_address("127.0.0.1"), 0);
    opts.tlsForward.emplace_back(tcp::endpoint(make_address("127.0.0.1"), 0),
                                 tcp::endpoint(make_address("127.0.0.1"), target.port));
    opts.tlsCert = cert.cert;
    opts.tlsKey = cert.key;
    bench_relay relay(opts, nullptr);
    std::string error;
    ASSERT_TRUE(relay.start(error)) << error;

    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.load_verify_file(pki.caFile());
    ctx.set_verify_mode(asio::ssl::verify_peer);
    const struct {
        const char* name;
        tcp::endpoint listener;
        bool record;
    } cases[] = {{"TLS handshake listener", relay.endpoints()[0], true},
                 {"TLS forward listener", relay.endpoints()[1], false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        asio::ssl::stream<tcp::socket> s(io, ctx);
        s.next_layer().connect(c.listener);
        boost::system::error_code ec;
        s.handshake(asio::ssl::stream_base::client, ec);
        ASSERT_FALSE(ec) << ec.message();
        if (c.record) {
            const std::string record = "b" + bench_flag::encode(
                tcp::endpoint(make_address("127.0.0.1"), target.port));
            // Tunnel bytes in the same TLS record as the 78 bytes: they wait in the TLS
            // stream through the hand-over to the data phase.
            asio::write(s, asio::buffer(record + "early"));
            std::string answer(78, '\0');
            asio::read(s, asio::buffer(&answer[0], answer.size()));
            EXPECT_EQ(answer, record);
        }
        auto far = target.accept();
        ASSERT_TRUE(far);
        if (c.record) {
            EXPECT_EQ(far->read(5), "early");
        }
        asio::write(s, asio::buffer(std::string("ping")));
        EXPECT_EQ(far->read(4), "ping");
        ASSERT_TRUE(far->send("pong"));
        far->close();
        std::string got(4, '\0');
        asio::read(s, asio::buffer(&got[0], got.size()), ec);
        EXPECT_EQ(got, "pong");
        char more;
        s.read_some(asio::buffer(&more, 1), ec);
        EXPECT_EQ(ec, asio::error::eof) << ec.message();  // close_notify, not truncated
        s.shutdown(ec);
    }
}

}  // namespace
