/*
 * Checks the client side of a SOCKS5 handshake without any network: requests are compared byte for
 * byte with literal strings, and replies built in memory are handed to the judging functions.
 * Together the tests follow the order of a connection, from the greeting and the method reply
 * through the optional password exchange to the connect request and its reply.
 */
#include "proxy/socks5_codec.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Appending byte by byte keeps the zeros, at which a string built from a plain literal would end.
std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s += static_cast<char>(b);
    return s;
}
// The pointer lives only as long as s; a temporary passed in lasts until the end of the full
// expression, which is enough for the calls below.
const unsigned char* u(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

TEST(Socks5Codec, RequestBytes) {
    EXPECT_EQ(socks5_codec::greeting(false), bytes({5, 1, 0}));
    EXPECT_EQ(socks5_codec::greeting(true), bytes({5, 1, 2}));
    std::string out, why;
    ASSERT_TRUE(socks5_codec::passwordRequest("bob", "pw", out));
    EXPECT_EQ(out, bytes({1, 3, 'b', 'o', 'b', 2, 'p', 'w'}));
    // The length goes into a single byte, so 255 is the longest name that fits.
    EXPECT_FALSE(socks5_codec::passwordRequest(std::string(256, 'x'), "", out));

    // Port 8000 is 0x1F40, sent high byte first. A numeric host goes out as an address even with
    // byName set; only a real name uses type 3 with a length byte.
    const struct {
        const char* host;
        bool byName;
        std::string wire;
    } connects[] = {
        {"127.0.0.1", false, bytes({5, 1, 0, 1, 127, 0, 0, 1, 0x1F, 0x40})},
        {"127.0.0.1", true, bytes({5, 1, 0, 1, 127, 0, 0, 1, 0x1F, 0x40})},
        {"::1", false, bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x1F, 0x40})},
        {"gw.x", true, bytes({5, 1, 0, 3, 4, 'g', 'w', '.', 'x', 0x1F, 0x40})},
    };
    for (const auto& c : connects) {
        SCOPED_TRACE(c.host);
        ASSERT_TRUE(socks5_codec::connectRequest(c.host, 8000, c.byName, out, why)) << why;
        EXPECT_EQ(out, c.wire);
    }
    // socks5 (not socks5h) sends addresses only; a name has no room past 255 bytes.
    EXPECT_FALSE(socks5_codec::connectRequest("gw.x", 1, false, out, why));
    EXPECT_FALSE(socks5_codec::connectRequest(std::string(256, 'a'), 1, true, out, why));
}

TEST(Socks5Codec, JudgesTheAnswers) {
    std::string why;
    // The same answer is judged by what was offered: method 0 is fine without a password and
    // malformed with one.
    const struct {
        std::string reply;
        bool withPassword;
        socks5_codec::result expected;
    } methods[] = {
        {bytes({5, 0}), false, socks5_codec::ok},
        {bytes({5, 2}), true, socks5_codec::ok},
        {bytes({5, 0xFF}), true, socks5_codec::refused},
        {bytes({5, 0xFF}), false, socks5_codec::refused},
        {bytes({5, 0}), true, socks5_codec::malformed},  // not what was offered
        {bytes({4, 0}), false, socks5_codec::malformed},
        {bytes({'H', 'T'}), false, socks5_codec::malformed},
    };
    for (const auto& m : methods) {
        EXPECT_EQ(socks5_codec::methodReply(u(m.reply), m.withPassword, why), m.expected);
    }
    EXPECT_EQ(socks5_codec::passwordReply(u(bytes({1, 0})), why), socks5_codec::ok);
    EXPECT_EQ(socks5_codec::passwordReply(u(bytes({1, 1})), why), socks5_codec::refused);
    // The password exchange has its own version byte, 1, so a 5 here is malformed.
    EXPECT_EQ(socks5_codec::passwordReply(u(bytes({5, 0})), why), socks5_codec::malformed);

    // The length is 4 header bytes, the address and 2 port bytes: 4+4+2 is 10 for IPv4, 4+16+2 is
    // 22 for IPv6, and a two-letter name with its length byte gives 4+3+2, or 9. An unknown
    // address type has no length, hence 0.
    const struct {
        std::string reply;
        std::size_t length;
        socks5_codec::result expected;
        const char* why;
    } connects[] = {
        {bytes({5, 0, 0, 1, 127, 0, 0, 1, 0, 80}), 10, socks5_codec::ok, ""},
        {bytes({5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}), 22,
         socks5_codec::ok, ""},
        {bytes({5, 0, 0, 3, 2, 'a', 'b', 0, 80}), 9, socks5_codec::ok, ""},
        {bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}), 10, socks5_codec::refused,
         "SOCKS5 reply 5 (connection refused)"},
        {bytes({5, 2, 0, 1, 0, 0, 0, 0, 0, 0}), 10, socks5_codec::refused,
         "SOCKS5 reply 2 (connection not allowed by ruleset)"},
        {bytes({5, 42, 0, 1, 0, 0, 0, 0, 0, 0}), 10, socks5_codec::refused,
         "SOCKS5 reply 42 (unassigned reply code)"},
        {bytes({5, 0, 0, 9, 0, 0, 0, 0, 0, 0}), 0, socks5_codec::malformed, ""},
    };
    for (const auto& c : connects) {
        EXPECT_EQ(socks5_codec::connectReplyLength(u(c.reply)), c.length);
        EXPECT_EQ(socks5_codec::connectReply(u(c.reply), c.reply.size(), why), c.expected);
        if (c.expected == socks5_codec::refused) {
            EXPECT_EQ(why, c.why);
        }
    }
}

}  // namespace
