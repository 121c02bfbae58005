/*
 * Checks the MD5 code and the transaction id formatter against fixed expected strings. The digest
 * tests go through util::getmd5 for whole inputs and through an MD5 object for input fed in
 * pieces. Each test builds its own data and shares no state, so they can run in any order.
 */
#include "base/md5.h"

#include <gtest/gtest.h>

#include <string>

#include "process/util.h"

namespace {

struct Md5Case {
    std::string input;
    const char* digest;
};

TEST(Md5, MatchesRfc1321Vectors) {
    const Md5Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::getmd5(c.input), c.digest) << "input: " << c.input;
    }
}

// Lengths where the padding spills into a second block, and multi-block inputs,
// checked against digests computed independently (coreutils md5sum).
TEST(Md5, PaddingBoundaries) {
    // MD5 appends one 0x80 byte and an 8-byte length: 55 + 1 + 8 = 64 fills one block exactly,
    // while 56 needs a second.
    const std::pair<std::size_t, const char*> cases[] = {
        {55, "ef1772b6dff9a122358552954ad0df65"},
        {56, "3b0c8ac703f828b04c6c197006d17218"},
        {63, "b06521f39153d618550606be297466d5"},
        {64, "014842d480b571495a4a0363793f7367"},
        {1000, "cabe45dcc9ae5b66ba86600cca6b8ba8"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::getmd5(std::string(c.first, 'a')), c.second) << "length " << c.first;
    }
}

TEST(Md5, IncrementalUpdateEqualsOneShot) {
    MD5 md5;
    md5.update(std::string("message "));
    // The explicit length 6 leaves out the literal's terminating NUL; together with the 8 bytes
    // before it, this is the 14-byte "message digest" from the vectors above.
    md5.update("digest", 6);
    EXPECT_EQ(md5.toString(), "f96b697d7cb7938d525a2f31aaf161d0");
    // A second digest() returns the stored digest.
    EXPECT_EQ(md5.toString(), "f96b697d7cb7938d525a2f31aaf161d0");
}

TEST(Md5, BytesToHexString) {
    // Zero must keep both its digits, and the high bit of 0xff must not widen the output.
    const unsigned char bytes[] = {0x00, 0xff};
    EXPECT_EQ(MD5::bytesToHexString(bytes, 2), "00ff");
}

TEST(TransId, Format) {
    struct Case {
        int kind;
        long seconds;
        unsigned seq;
        int low;
        const char* expected;
    };
    // Expected layout: kind in 4 hex digits, seconds in 8, the top 12 bits of seq in 3, a dash,
    // then the low 20 bits of low in 5. So 1u << 20 gives 001, 4096ull << 20 wraps to 0 as
    // unsigned, and (1 << 20) + 5 leaves 00005. The row with seconds -1 expects 16 f digits, so it
    // relies on a 64-bit long.
    const Case cases[] = {
        {15, 255, 1u << 20, 0, "000f000000ff001-00000"},
        {15, 255, 4095u << 20, 0, "000f000000fffff-00000"},
        {15, 255, static_cast<unsigned>(4096ull << 20), 0, "000f000000ff000-00000"},
        {15, 255, 0, (1 << 20) + 5, "000f000000ff000-00005"},
        {15, 0x1ffffffffL, 0, 0, "000f1ffffffff000-00000"},
        // Widths are minimums: wider values keep every digit, negative ones their
        // two's complement.
        {0x12345, 0, 0, 0, "1234500000000000-00000"},
        {-1, 1, 0, 0, "ffffffff00000001000-00000"},
        {2, -1, 0, 0, "0002ffffffffffffffff000-00000"},
        {0, 0xabcdef12L, 0xfff00000u, -1, "0000abcdef12fff-fffff"},
        {0xabc, 0x10, 0x00100000u, 0x789ab, "0abc00000010001-789ab"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::GenTransID(c.kind, c.seconds, c.seq, c.low), c.expected);
    }
}

}  // namespace
