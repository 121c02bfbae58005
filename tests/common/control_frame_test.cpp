#include "control_frame.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using result = control_frame::result;

std::string bytes(std::initializer_list<int> list) {
    std::string out;
    for (int b : list) out.push_back(static_cast<char>(b));
    return out;
}

TEST(ControlFrame, EncodesTheLengthBigEndianBeforeThePayload) {
    EXPECT_EQ(control_frame::encode("status json"), bytes({0, 0, 0, 11}) + "status json");
    EXPECT_EQ(control_frame::encode(std::string(0x10203, 'x')).substr(0, 4), bytes({0, 1, 2, 3}));
}

// Every wire, cut at every point: a prefix is incomplete until the frame is whole (or
// refused as soon as its header says so), the whole frame decodes to its payload,
// and what follows it is left for the next frame.
TEST(ControlFrame, JudgesEverySplitPoint) {
    const struct {
        const char* name;
        std::string wire;
        std::size_t limit;
        result expected;
        std::string payload;
    } cases[] = {
        {"request", control_frame::encode("drain"), 256, result::complete, "drain"},
        {"one byte", bytes({0, 0, 0, 1}) + "x", 256, result::complete, "x"},
        {"at the limit", control_frame::encode(std::string(256, 'a')), 256, result::complete,
         std::string(256, 'a')},
        {"binary payload", bytes({0, 0, 0, 3, 0, 0xff, '\n'}), 256, result::complete,
         bytes({0, 0xff, '\n'})},
        {"one past the limit", control_frame::encode(std::string(257, 'a')), 256, result::too_long,
         ""},
        {"garbage as a length", "GET / HTTP/1.1\r\n\r\n", 256, result::too_long, ""},
        {"highest length", bytes({0xff, 0xff, 0xff, 0xff}), 256, result::too_long, ""},
        {"zero length", bytes({0, 0, 0, 0}) + "status", 256, result::empty, ""},
    };
    const std::string next = control_frame::encode("status text");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string wire = c.wire + next;
        const std::size_t frameSize =
            c.expected == result::complete ? c.wire.size() : control_frame::kHeaderSize;
        for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
            SCOPED_TRACE(cut);
            std::string payload = "untouched";
            std::size_t consumed = 99;
            const result got = control_frame::decode(wire.data(), cut, c.limit, payload, consumed);
            if (cut < frameSize) {
                EXPECT_EQ(got, result::incomplete);
                EXPECT_EQ(consumed, 0u);
                EXPECT_EQ(payload, "untouched");
            } else {
                EXPECT_EQ(got, c.expected);
                if (c.expected == result::complete) {
                    EXPECT_EQ(payload, c.payload);
                    EXPECT_EQ(consumed, c.wire.size());
                } else {
                    EXPECT_EQ(consumed, 0u);
                }
            }
        }
    }
}

// The bytes after one frame are the next frame, decoded from where the first ended.
TEST(ControlFrame, BackToBackFrames) {
    const std::string wire = control_frame::encode("a") + control_frame::encode("second");
    std::string payload;
    std::size_t consumed = 0;
    ASSERT_EQ(control_frame::decode(wire.data(), wire.size(), 16, payload, consumed),
              result::complete);
    EXPECT_EQ(payload, "a");
    ASSERT_EQ(control_frame::decode(wire.data() + consumed, wire.size() - consumed, 16, payload,
                                    consumed),
              result::complete);
    EXPECT_EQ(payload, "second");
}

}  // namespace
