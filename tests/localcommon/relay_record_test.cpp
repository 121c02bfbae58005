#include "relay/relay_record.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

// The relay's 78-byte record and answer, against literal bytes.

namespace {

const std::string kFlag =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef==ABCDEFGHI==";

std::string encoded(char role, const std::string& flag) {
    unsigned char out[RELAY_RECORD_LEN];
    relay_record::encode(role, flag, out);
    return std::string(reinterpret_cast<const char*>(out), sizeof(out));
}

TEST(RelayRecord, RecordIsRoleLetterAndFlagCutOrZeroPadded) {
    struct Case {
        const char* name;
        char role;
        std::string flag;
        std::string wire;
    };
    const Case cases[] = {
        {"flag as granted", 'b', kFlag, "b" + kFlag},
        {"other role", 'a', kFlag, "a" + kFlag},
        {"short flag", 'b', "short", std::string("bshort") + std::string(72, '\0')},
        {"empty flag", 'b', "", "b" + std::string(77, '\0')},
        {"long flag cut", 'b', kFlag + "XYZ", "b" + kFlag},
        {"zero bytes in the flag kept", 'b', std::string("a\0b", 3),
         std::string("ba\0b", 4) + std::string(74, '\0')},
    };
    ASSERT_EQ(kFlag.size(), RELAY_FLAG_LEN);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encoded(c.role, c.flag), c.wire);
    }
}

// The answer arrives in two pieces split at every point, with tunnel bytes behind
// it: go-ahead exactly at the 78th byte, nothing of the tunnel taken.
TEST(RelayRecord, AnswerSplitAtEveryPointGoesAheadAtItsLastByte) {
    const std::string answer = "b" + kFlag;
    const std::string tunnel = "tunnel bytes behind it";
    const std::string wire = answer + tunnel;
    for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        relay_record r;
        const std::size_t first = r.feed(wire.data(), cut);
        EXPECT_EQ(first, std::min(cut, RELAY_RECORD_LEN));
        EXPECT_EQ(r.judge(), cut >= RELAY_RECORD_LEN ? relay_record::go_ahead
                                                     : relay_record::need_more);
        EXPECT_EQ(r.missing(), RELAY_RECORD_LEN - first);
        const std::size_t second = r.feed(wire.data() + cut, wire.size() - cut);
        EXPECT_EQ(first + second, RELAY_RECORD_LEN);
        EXPECT_EQ(r.judge(), relay_record::go_ahead);
        EXPECT_EQ(r.role(), 'b');
        EXPECT_EQ(r.flag(), kFlag);
        // What the record did not take is the start of the data phase.
        const std::size_t rest = cut < RELAY_RECORD_LEN ? cut + second : first;
        EXPECT_EQ(wire.substr(rest), tunnel);
    }
}

// Reads straight into the record, one byte at a time, as a socket with the smallest
// reads would deliver them; and an answer whose content is anything at all.
TEST(RelayRecord, AnswerReadInPlaceByteByByteWhateverItsContent) {
    const std::string answers[] = {"b" + kFlag, "a" + kFlag, std::string(78, '\0'),
                                   std::string(78, '\xff')};
    for (const std::string& answer : answers) {
        relay_record r;
        for (std::size_t i = 0; i < answer.size(); ++i) {
            ASSERT_EQ(r.judge(), relay_record::need_more) << i;
            ASSERT_GE(r.missing(), 1u);
            *r.space() = static_cast<unsigned char>(answer[i]);
            r.commit(1);
        }
        EXPECT_EQ(r.judge(), relay_record::go_ahead);
        EXPECT_EQ(r.missing(), 0u);
        EXPECT_EQ(r.size(), RELAY_RECORD_LEN);
        EXPECT_EQ(std::string(1, r.role()) + r.flag(), answer);
        EXPECT_EQ(r.feed("more", 4), 0u);
        EXPECT_THROW(r.commit(1), std::out_of_range);
    }
}

}  // namespace
