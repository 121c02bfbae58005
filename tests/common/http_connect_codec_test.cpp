#include "proxy/http_connect_codec.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(HttpConnectCodec, RequestBytes) {
    EXPECT_EQ(http_connect_codec::request("gate.example", 8000, "", ""),
              "CONNECT gate.example:8000 HTTP/1.1\r\nHost: gate.example:8000\r\n\r\n");
    EXPECT_EQ(http_connect_codec::request("::1", 443, "", ""),
              "CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\n\r\n");
    // RFC 7617's example credentials.
    EXPECT_EQ(http_connect_codec::request("10.0.0.1", 1, "Aladdin", "open sesame"),
              "CONNECT 10.0.0.1:1 HTTP/1.1\r\nHost: 10.0.0.1:1\r\n"
              "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n");
}

// Each answer fed whole, and again one byte at a time as missing() allows: the
// verdict is the same, and the reader never takes a byte past the head.
TEST(HttpConnectCodec, JudgesTheAnswerHead) {
    const struct {
        const char* name;
        std::string head;
        http_connect_codec::result expected;
        int status;
        const char* reason;
    } cases[] = {
        {"established", "HTTP/1.1 200 Connection established\r\n\r\n",
         http_connect_codec::established, 200, ""},
        {"HTTP/1.0 with headers", "HTTP/1.0 200 OK\r\nProxy-agent: x\r\nVia: y\r\n\r\n",
         http_connect_codec::established, 200, ""},
        {"no reason phrase", "HTTP/1.1 204\r\n\r\n", http_connect_codec::established, 204, ""},
        {"auth wanted", "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
         http_connect_codec::refused, 407, "407 Proxy Authentication Required"},
        {"forbidden", "HTTP/1.1 403 Forbidden\r\n\r\n", http_connect_codec::refused, 403,
         "403 Forbidden"},
        {"redirect", "HTTP/1.1 302 Found\r\nLocation: x\r\n\r\n", http_connect_codec::refused, 302,
         "302 Found"},
        {"bad gateway", "HTTP/1.1 502 Bad Gateway\r\n\r\n", http_connect_codec::refused, 502,
         "502 Bad Gateway"},
        {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", http_connect_codec::malformed, 0, ""},
        {"bad status", "HTTP/1.1 2x0 OK\r\n\r\n", http_connect_codec::malformed, 0, ""},
        {"too long", "HTTP/1.1 200 OK\r\nX: " + std::string(9000, 'a'), http_connect_codec::malformed,
         0, ""},
    };
    const std::string tunnel = "\x16\x03\x01 first bytes of the tunnel";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        http_connect_codec whole;
        EXPECT_EQ(whole.feed(c.head.data(), c.head.size()), c.expected);
        EXPECT_EQ(whole.status(), c.status);
        if (c.expected == http_connect_codec::refused) {
            EXPECT_EQ(whole.reason(), c.reason);
        }

        http_connect_codec split;
        const std::string wire = c.head + tunnel;
        std::size_t taken = 0;
        http_connect_codec::result r = http_connect_codec::need_more;
        while (r == http_connect_codec::need_more && taken < wire.size()) {
            const std::size_t n = std::min(split.missing(), wire.size() - taken);
            r = split.feed(wire.data() + taken, n);
            taken += n;
        }
        EXPECT_EQ(r, c.expected);
        if (c.expected != http_connect_codec::malformed) {
            EXPECT_EQ(taken, c.head.size());
        }
    }
}

}  // namespace
