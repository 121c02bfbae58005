#include "relay/relay_exchange.h"
#include "each_failing_step.h"
#include "run_bounded.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>

// The relay handshake over in-memory streams: every step that can fail fails once,
// in one loop, and an answer cut at every length ends the exchange; no sockets, no
// timers.

namespace {

namespace bt = boost::beast::test;
using boost::system::error_code;

const std::size_t kWriteSize = 10;  // the record goes in 8 writes
const std::size_t kReadSize = 7;    // the answer comes in 12 reads
const std::string kTunnelBytes = "first tunnel bytes";

std::string recordBytes() {
    unsigned char out[RELAY_RECORD_LEN];
    relay_record::encode('b', "the connection flag", out);
    return std::string(reinterpret_cast<const char*>(out), sizeof(out));
}

std::string answerBytes() {
    std::string answer(RELAY_RECORD_LEN, '\0');
    // The letters change from byte to byte, so a read of 7 bytes that is lost or stored twice
    // shows up as a shifted answer.
    for (std::size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<char>('A' + i % 26);
    return answer;
}

// One exchange on `client`, run to its end.
struct exchange {
    std::string record = recordBytes();
    relay_record answer;
    // Counted rather than flagged, so that a handler called twice is noticed. At zero, ec would
    // still hold its initial success and prove nothing.
    int completions = 0;
    int progress = 0;
    error_code ec;
    relay_exchange_step step = relay_exchange_step::write;

    // Both callbacks hold this, so the object must stay where it is until the completion has run.
    void run(boost::asio::io_context& io, bt::stream& client) {
        async_relay_exchange(
            client, reinterpret_cast<const unsigned char*>(record.data()), answer,
            [this] {
                ++progress;
                return true;
            },
            [this](const error_code& e, relay_exchange_step s) {
                ++completions;
                ec = e;
                step = s;
            });
        runBounded(io);
    }

    std::string received() {
        // space() points just behind the bytes already taken, so going back by size() reaches the
        // first byte of the answer.
        return std::string(reinterpret_cast<const char*>(answer.space()) - answer.size(),
                           answer.size());
    }
};

TEST(RelayExchange, FailsAtEveryStepOnceThenCompletesWithoutReadingPastTheAnswer) {
    const std::string record = recordBytes();
    const std::string answer = answerBytes();
    // Both counts round up: (78 + 9) / 10 = 8 writes, the last of 8 bytes, and (78 + 6) / 7 = 12
    // reads, the last of a single byte.
    const std::size_t writes = (RELAY_RECORD_LEN + kWriteSize - 1) / kWriteSize;
    const std::size_t reads = (RELAY_RECORD_LEN + kReadSize - 1) / kReadSize;
    failEachStepInTurn([&](FailingStep& at) {
        const std::size_t failing = at.index;
        // Only the client gets the failure counter, so nothing done on the relay's end uses up a
        // step.
        bt::stream client(at.io, at.fails);
        bt::stream relay(at.io);
        client.connect(relay);
        client.write_size(kWriteSize);
        client.read_size(kReadSize);
        // The tunnel bytes follow directly: a last read that asked for a full 7 bytes instead of
        // the 1 still missing would swallow 6 of them.
        client.append(answer + kTunnelBytes);

        exchange x;
        x.run(at.io, client);
        ASSERT_EQ(x.completions, 1);
        // The relay sees the record's bytes up to the failed write, nothing after it.
        const std::size_t written = std::min(failing, writes) * kWriteSize;
        // At index 8 written is 80, more than the record has, and substr cuts that back to all 78
        // bytes.
        EXPECT_EQ(std::string(relay.str()), record.substr(0, written));
        if (failing < writes) {
            EXPECT_EQ(x.ec, bt::error::test_failure);
            EXPECT_EQ(x.step, relay_exchange_step::write);
            EXPECT_EQ(x.progress, 0);
            EXPECT_EQ(x.answer.size(), 0u);
            return;
        }
        // Index 10 means 8 writes and 2 reads went through: 14 bytes taken, progress 1 + 2 = 3. At
        // index 20 the product is 84, capped to 78, and progress is 1 + 12 = 13.
        const std::size_t read = std::min((failing - writes) * kReadSize, RELAY_RECORD_LEN);
        EXPECT_EQ(x.step, relay_exchange_step::read);
        EXPECT_EQ(x.received(), answer.substr(0, read));
        // What the exchange did not take is still in the stream, for the pump.
        EXPECT_EQ(std::string(client.str()), answer.substr(read) + kTunnelBytes);
        // The watchdog hears of the record and of each part of the answer.
        EXPECT_EQ(x.progress, 1 + static_cast<int>((read + kReadSize - 1) / kReadSize));
        if (failing < writes + reads) {
            EXPECT_EQ(x.ec, bt::error::test_failure);
            return;
        }
        EXPECT_FALSE(x.ec) << x.ec.message();
        EXPECT_EQ(x.answer.judge(), relay_record::go_ahead);
        // Reached only with an index behind all 20 steps; the returns above leave it unset.
        at.gotThrough = true;
    });
}

TEST(RelayExchange, AnswerCutShortEndsWithEndOfStreamAtEveryLength) {
    const std::string answer = answerBytes();
    // Zero is a relay that closes without sending anything. The full 78 is left out because that
    // answer would be complete.
    for (std::size_t cut = 0; cut < RELAY_RECORD_LEN; ++cut) {
        SCOPED_TRACE("relay closes after " + std::to_string(cut) + " bytes");
        boost::asio::io_context io;
        bt::stream client(io);
        bt::stream relay(io);
        client.connect(relay);
        client.append(answer.substr(0, cut));
        // The bytes appended before are still read first; the end of the stream shows only after
        // them.
        client.close_remote();

        exchange x;
        x.run(io, client);
        ASSERT_EQ(x.completions, 1);
        EXPECT_EQ(x.ec, boost::asio::error::eof);
        EXPECT_EQ(x.step, relay_exchange_step::read);
        EXPECT_EQ(x.received(), answer.substr(0, cut));
        EXPECT_EQ(x.answer.judge(), relay_record::need_more);
        EXPECT_EQ(std::string(relay.str()), x.record);
    }
}

TEST(RelayExchange, OwnerThatStopsEndsTheExchangeBeforeTheNextStep) {
    // The owner stops at its k-th progress: nothing more is written or read.
    const std::string answer = answerBytes();
    for (int stopAt = 1; stopAt <= 3; ++stopAt) {
        SCOPED_TRACE("stops at progress " + std::to_string(stopAt));
        boost::asio::io_context io;
        bt::stream client(io);
        bt::stream relay(io);
        client.connect(relay);
        client.read_size(kReadSize);
        client.append(answer);

        // Only the fields of x are used here, because run() would answer true to every progress.
        exchange x;
        int calls = 0;
        async_relay_exchange(
            client, reinterpret_cast<const unsigned char*>(x.record.data()), x.answer,
            [&] { return ++calls < stopAt; },
            [&](const error_code& e, relay_exchange_step s) {
                ++x.completions;
                x.ec = e;
                x.step = s;
            });
        runBounded(io);
        ASSERT_EQ(x.completions, 1);
        EXPECT_EQ(x.ec, boost::asio::error::operation_aborted);
        EXPECT_EQ(calls, stopAt);
        // The first progress comes after the record and before any read, so stopping at 1, 2 or 3
        // leaves 0, 7 or 14 bytes.
        EXPECT_EQ(x.answer.size(), (stopAt - 1) * kReadSize);
    }
}

}  // namespace
