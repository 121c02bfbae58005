#include "pump/relay_move.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/_experimental/test/stream.hpp>

#include "each_failing_step.h"
#include "pump/relay_move_cache.h"
#include "relay/relay_exchange.h"
#include "run_bounded.h"

// The copying path's move over in-memory streams: a pump of a few KiB in short
// reads and writes fails once at every step, in one loop; then the owner's say in
// a move, and a plain socket without room. No timers.

namespace {

namespace bt = boost::beast::test;
using boost::system::error_code;

const std::size_t kPayload = 3000;
const std::size_t kReadSize = 1000;  // each move carries 1000 bytes
const std::size_t kWriteSize = 300;  // ... in 4 writes

std::string payload() {
    std::string bytes(kPayload, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
    return bytes;
}

// Moves from `from` to `to` until a move fails, as the connection's pump does: the
// next move starts once the last is written.
template <class WriteStream, class ReadStream>
struct pump {
    pump(ReadStream& f, WriteStream* t) : from(f), to(t) {}

    ReadStream& from;
    WriteStream* to;
    io_buffer buf{relay_move_cache::kMoveSize};
    std::size_t movesStarted = 0;
    std::size_t completions = 0;
    std::size_t bytesRead = 0;
    std::size_t bytesWritten = 0;
    error_code ec;
    relay_move_step step = relay_move_step::read;

    struct observer {
        pump* p;
        bool moved(relay_move_step s, std::size_t n) {
            (s == relay_move_step::read ? p->bytesRead : p->bytesWritten) += n;
            return true;
        }
        WriteStream* target() { return p->to; }
    };

    void next() {
        ++movesStarted;
        async_relay_move<WriteStream>(from, buf, observer{this},
                                      [this](const error_code& e, relay_move_step s) {
                                          ++completions;
                                          ec = e;
                                          step = s;
                                          if (!e) next();
                                      });
    }
};

TEST(RelayMove, PumpFailsAtEveryStepOnceThenDeliversEveryByteInOrder) {
    const std::string bytes = payload();
    // The steps in order: per move one read and four writes, then the read that
    // finds the end of the stream.
    std::vector<relay_move_step> steps;
    for (std::size_t moved = 0; moved < kPayload; moved += kReadSize) {
        steps.push_back(relay_move_step::read);
        for (std::size_t w = 0; w < kReadSize; w += kWriteSize) {
            steps.push_back(relay_move_step::write);
        }
    }
    steps.push_back(relay_move_step::read);

    failEachStepInTurn([&](FailingStep& at) {
        const std::size_t failing = at.index;
        // One count over both streams: the failing step is whichever read or write
        // comes at its place.
        bt::stream from(at.io, at.fails);
        bt::stream to(at.io, at.fails);
        bt::stream local(at.io);
        to.connect(local);
        from.read_size(kReadSize);
        to.write_size(kWriteSize);
        from.append(bytes);
        from.close_remote();

        pump<bt::stream, bt::stream> p(from, &to);
        p.next();
        runBounded(at.io);
        // Each move completes once, and only a move that succeeded has a successor.
        ASSERT_EQ(p.completions, p.movesStarted);
        // Nothing is tried after the failed step.
        EXPECT_EQ(from.nread() + to.nwrite(), std::min(failing + 1, steps.size()));
        // What arrived is the payload's beginning, in order.
        const std::string delivered(local.str());
        EXPECT_EQ(delivered, bytes.substr(0, delivered.size()));
        if (failing < steps.size()) {
            EXPECT_EQ(p.ec, bt::error::test_failure);
            EXPECT_EQ(p.step, steps[failing]);
            return;
        }
        // The end of the source's stream ends the pump after every byte.
        EXPECT_EQ(p.ec, boost::asio::error::eof);
        EXPECT_EQ(p.step, relay_move_step::read);
        EXPECT_EQ(delivered, bytes);
        EXPECT_EQ(p.bytesRead, kPayload);
        EXPECT_EQ(p.bytesWritten, kPayload);
        EXPECT_TRUE(p.buf.empty());
        at.gotThrough = true;
    });
}

// The relay side's road on one stream, as the connection takes it: the exchange of
// record and answer, then the pump toward the local program of what the relay sends
// behind its answer. Every read and write of both fails once, in turn. The failure
// reaches the connection from the operation and at the step that met it (what it
// counts the failure as follows from these two), exactly once, and nothing is read
// or written after it; the local program gets the tunnel bytes' beginning, never a
// byte of the answer.
TEST(RelayMove, ExchangeThenPumpFailAtEveryStepOnceEachFromItsOwnStep) {
    const std::size_t kRecordWrite = 10;  // the record goes in 8 writes
    const std::size_t kAnswerRead = 7;    // the answer comes in 12 reads
    unsigned char record[RELAY_RECORD_LEN];
    relay_record::encode('b', "the connection flag", record);
    const std::string answer = std::string(RELAY_RECORD_LEN, 'A');
    const std::string bytes = payload();

    struct failed_at {
        bool exchange;  // else the pump
        bool write;     // else a read
    };
    std::vector<failed_at> steps;
    for (std::size_t w = 0; w < RELAY_RECORD_LEN; w += kRecordWrite) steps.push_back({true, true});
    for (std::size_t r = 0; r < RELAY_RECORD_LEN; r += kAnswerRead) steps.push_back({true, false});
    for (std::size_t moved = 0; moved < kPayload; moved += kReadSize) {
        steps.push_back({false, false});
        for (std::size_t w = 0; w < kReadSize; w += kWriteSize) steps.push_back({false, true});
    }
    steps.push_back({false, false});  // the read that finds the relay's end

    failEachStepInTurn([&](FailingStep& at) {
        const std::size_t failing = at.index;
        bt::stream relay(at.io, at.fails);
        bt::stream relayEnd(at.io);
        relay.connect(relayEnd);
        relay.write_size(kRecordWrite);
        relay.read_size(kAnswerRead);
        relay.append(answer + bytes);
        relay.close_remote();
        bt::stream local(at.io, at.fails);
        bt::stream program(at.io);
        local.connect(program);
        local.write_size(kWriteSize);

        relay_record got;
        int exchanges = 0;
        error_code exchangeEc;
        relay_exchange_step exchangeStep = relay_exchange_step::read;
        pump<bt::stream, bt::stream> p(relay, &local);
        async_relay_exchange(relay, record, got, [] { return true; },
                             [&](const error_code& e, relay_exchange_step s) {
                                 ++exchanges;
                                 exchangeEc = e;
                                 exchangeStep = s;
                                 if (e) return;
                                 relay.read_size(kReadSize);
                                 p.next();
                             });
        runBounded(at.io);
        ASSERT_EQ(exchanges, 1);
        ASSERT_EQ(p.completions, p.movesStarted);
        EXPECT_EQ(relay.nread() + relay.nwrite() + local.nwrite(),
                  std::min(failing + 1, steps.size()));
        const std::string delivered(program.str());
        EXPECT_EQ(delivered, bytes.substr(0, delivered.size()));
        if (failing < steps.size() && steps[failing].exchange) {
            EXPECT_EQ(exchangeEc, bt::error::test_failure);
            EXPECT_EQ(exchangeStep, steps[failing].write ? relay_exchange_step::write
                                                         : relay_exchange_step::read);
            EXPECT_EQ(p.movesStarted, 0u) << "a pump after a failed exchange";
            return;
        }
        EXPECT_FALSE(exchangeEc) << exchangeEc.message();
        EXPECT_EQ(got.judge(), relay_record::go_ahead);
        if (failing < steps.size()) {
            EXPECT_EQ(p.ec, bt::error::test_failure);
            EXPECT_EQ(p.step,
                      steps[failing].write ? relay_move_step::write : relay_move_step::read);
            return;
        }
        EXPECT_EQ(p.ec, boost::asio::error::eof);
        EXPECT_EQ(p.step, relay_move_step::read);
        EXPECT_EQ(delivered, bytes);
        at.gotThrough = true;
    });
}

TEST(RelayMove, BytesTheOwnerReadAreOnlyWritten) {
    boost::asio::io_context io;
    bt::stream from(io);
    bt::stream to(io);
    bt::stream local(io);
    to.connect(local);
    to.write_size(3);
    from.append("not yet");

    pump<bt::stream, bt::stream> p(from, &to);
    const std::string held = "read by the owner";
    std::copy(held.begin(), held.end(), p.buf.space());
    p.buf.resize(held.size());
    ++p.movesStarted;
    async_relay_move<bt::stream>(from, p.buf, pump<bt::stream, bt::stream>::observer{&p},
                                 [&](const error_code& e, relay_move_step s) {
                                     ++p.completions;
                                     p.ec = e;
                                     p.step = s;
                                 });
    runBounded(io);
    ASSERT_EQ(p.completions, 1u);
    EXPECT_FALSE(p.ec);
    EXPECT_EQ(p.step, relay_move_step::write);
    EXPECT_EQ(std::string(local.str()), held);
    EXPECT_EQ(from.nread(), 0u);
    EXPECT_EQ(std::string(from.str()), "not yet");
}

TEST(RelayMove, OwnerThatStopsOrHasNowhereToWriteEndsTheMoveUnwritten) {
    struct Case {
        const char* name;
        bool stopsAfterRead;
        bool hasTarget;
    };
    const Case cases[] = {
        {"owner stopped during the read", true, true},
        {"partner gone", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boost::asio::io_context io;
        bt::stream from(io);
        bt::stream to(io);
        bt::stream local(io);
        to.connect(local);
        from.append("some bytes");

        struct observer {
            const Case* c;
            bt::stream* to;
            bool moved(relay_move_step, std::size_t) { return !c->stopsAfterRead; }
            bt::stream* target() { return c->hasTarget ? to : nullptr; }
        };
        io_buffer buf(relay_move_cache::kMoveSize);
        int completions = 0;
        error_code ec;
        async_relay_move<bt::stream>(from, buf, observer{&c, &to},
                                     [&](const error_code& e, relay_move_step) {
                                         ++completions;
                                         ec = e;
                                     });
        runBounded(io);
        EXPECT_EQ(completions, 1);
        EXPECT_EQ(ec, boost::asio::error::operation_aborted);
        EXPECT_EQ(to.nwrite(), 0u);
        EXPECT_EQ(std::string(local.str()), "");
    }
}

TEST(RelayMove, FullPlainSocketEndsTheMoveWithWouldBlockAndKeepsTheRest) {
    // A plain socket is written without blocking: once it is full the move ends at
    // its write step, and buf holds exactly what did not fit.
    namespace local = boost::asio::local;
    boost::asio::io_context io;
    local::stream_protocol::socket a(io), b(io);
    local::connect_pair(a, b);
    a.non_blocking(true);
    const std::string chunk(relay_move_cache::kMoveSize, 'x');
    std::size_t sent = 0;
    for (int i = 0; i < 10000; ++i) {
        error_code ec;
        const std::size_t n = a.write_some(boost::asio::buffer(chunk), ec);
        sent += n;
        if (ec == boost::asio::error::would_block) break;
        ASSERT_FALSE(ec) << ec.message();
    }

    bt::stream from(io);
    from.append(payload());
    using pump_t = pump<local::stream_protocol::socket, bt::stream>;
    pump_t p(from, &a);
    p.next();
    runBounded(io);
    ASSERT_EQ(p.completions, 1u);
    EXPECT_EQ(p.ec, boost::asio::error::would_block);
    EXPECT_EQ(p.step, relay_move_step::write);
    EXPECT_EQ(p.bytesWritten + p.buf.size(), p.bytesRead);
    EXPECT_GT(p.buf.size(), 0u);
}

}  // namespace
