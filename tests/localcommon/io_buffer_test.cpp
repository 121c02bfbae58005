#include "pump/io_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

// The relay connections' byte buffer (common/io_buffer).

namespace {

std::string content(const io_buffer& b) {
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// The bytes are written behind the held ones before resize() counts them; s must fit space_size(),
// as memcpy checks nothing.
void append(io_buffer& b, const std::string& s) {
    std::memcpy(b.space(), s.data(), s.size());
    b.resize(b.size() + s.size());
}

TEST(IoBuffer, ReadIntoSpaceThenConsumeFromTheFront) {
    io_buffer b(16);
    EXPECT_EQ(b.capacity(), 16u);
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(b.space_size(), 16u);

    append(b, "0123456789");
    b.consume(4);
    EXPECT_EQ(content(b), "456789");
    // 16 less 4 consumed and 6 held: the consumed front is not yet free space.
    EXPECT_EQ(b.space_size(), 6u);

    // Growing past the end moves what is held to the front first.
    b.resize(13);
    // The 7 bytes resize() added were never written, so they are not compared.
    EXPECT_EQ(content(b).substr(0, 6), "456789");
    EXPECT_EQ(b.size(), 13u);
    EXPECT_EQ(b.space_size(), 3u);

    b.consume(13);
    EXPECT_TRUE(b.empty());
    b.clear();
    EXPECT_EQ(b.space_size(), 16u);
}

TEST(IoBuffer, OutOfRangeLengthsAreRefusedWithoutTouchingTheContent) {
    io_buffer b(8);
    append(b, "abc");
    EXPECT_THROW(b.resize(9), std::length_error);
    EXPECT_THROW(b.consume(4), std::out_of_range);
    EXPECT_EQ(content(b), "abc");
}

}  // namespace
