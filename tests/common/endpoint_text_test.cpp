#include "net/endpoint_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using boost::asio::ip::tcp;
using endpoint_text::ipv6_brackets;

TEST(EndpointText, ParsesNumericEndpointsAndSaysWhyNot) {
    struct Case {
        const char* text;
        ipv6_brackets brackets;
        const char* address;  // null: refused, with error starting with `why`
        unsigned short port;
        const char* why;
    };
    const ipv6_brackets optional = ipv6_brackets::optional;
    const ipv6_brackets required = ipv6_brackets::required;
    // With optional brackets "::1:7000" is cut at its last colon into "::1" and 7000; with
    // required ones the same text is refused. A port has at most five digits, so "08080" reads as
    // 8080 while "000080" is refused although its value would fit.
    const Case cases[] = {
        {"127.0.0.1:7000", optional, "127.0.0.1", 7000, ""},
        {"0.0.0.0:0", optional, "0.0.0.0", 0, ""},
        {"127.0.0.1:65535", optional, "127.0.0.1", 65535, ""},
        {"127.0.0.1:08080", optional, "127.0.0.1", 8080, ""},
        {"[::1]:7000", optional, "::1", 7000, ""},
        {"[::1]:7000", required, "::1", 7000, ""},
        {"[127.0.0.1]:1", required, "127.0.0.1", 1, ""},
        {"::1:7000", optional, "::1", 7000, ""},  // the last colon separates the port
        {"::1:7000", required, nullptr, 0, "an IPv6 address goes in brackets"},
        {"fe80::1:9", required, nullptr, 0, "an IPv6 address goes in brackets"},
        {"", optional, nullptr, 0, "expected IP:PORT, got \"\""},
        {"127.0.0.1", optional, nullptr, 0, "expected IP:PORT"},
        {":7000", optional, nullptr, 0, "expected IP:PORT"},
        {"127.0.0.1:", optional, nullptr, 0, "bad port in \"127.0.0.1:\""},
        {"127.0.0.1:65536", optional, nullptr, 0, "bad port"},
        {"127.0.0.1:000080", optional, nullptr, 0, "bad port"},  // six digits
        {"127.0.0.1:-1", optional, nullptr, 0, "bad port"},
        {"127.0.0.1:+80", optional, nullptr, 0, "bad port"},
        {"127.0.0.1: 80", optional, nullptr, 0, "bad port"},
        {"127.0.0.1:94x", optional, nullptr, 0, "bad port"},
        {"localhost:9464", optional, nullptr, 0, "not a numeric IP address: localhost"},
        {"[localhost]:1", required, nullptr, 0, "not a numeric IP address: localhost"},
        {"127.0.0.1.5:1", optional, nullptr, 0, "not a numeric IP address"},
        {"[::1:7000", optional, nullptr, 0, "not a numeric IP address: [::1"},
        {"[]:7000", optional, nullptr, 0, "not a numeric IP address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + (c.brackets == required ? " (brackets required)" : ""));
        // No row uses this address or port, so a refused parse that wrote even part of its result
        // shows in the comparison below.
        const tcp::endpoint untouched(boost::asio::ip::make_address("10.9.8.7"), 6);
        tcp::endpoint ep = untouched;
        std::string error;
        const bool ok = endpoint_text::parse(c.text, ep, error, c.brackets);
        if (c.address) {
            ASSERT_TRUE(ok) << error;
            EXPECT_EQ(ep.address().to_string(), c.address);
            EXPECT_EQ(ep.port(), c.port);
        } else {
            ASSERT_FALSE(ok);
            // Only the start of the message is compared, so a row may give just "bad port". An
            // error shorter than that start counts as a mismatch.
            EXPECT_EQ(error.compare(0, std::string(c.why).size(), c.why), 0) << error;
            EXPECT_EQ(ep, untouched);
        }
    }
}

TEST(EndpointText, FormatsWhatParseReadsBack) {
    const char* const texts[] = {"127.0.0.1:7000", "0.0.0.0:0", "[::1]:65535", "[fe80::1:2]:80"};
    for (const char* text : texts) {
        tcp::endpoint ep;
        std::string error;
        ASSERT_TRUE(endpoint_text::parse(text, ep, error, ipv6_brackets::required)) << text;
        EXPECT_EQ(endpoint_text::format(ep), text);
    }
}

TEST(EndpointText, BuildsFromAnAddressAndAPort) {
    tcp::endpoint ep;
    std::string error;
    ASSERT_TRUE(endpoint_text::fromParts("::1", 8000, ep, error)) << error;
    EXPECT_EQ(endpoint_text::format(ep), "[::1]:8000");
    EXPECT_FALSE(endpoint_text::fromParts("example.org", 80, ep, error));
    EXPECT_EQ(error, "not a numeric IP address: example.org");
    // One above the largest 16-bit port. It has to arrive in a wider type, or it would wrap to 0
    // and be accepted.
    EXPECT_FALSE(endpoint_text::fromParts("127.0.0.1", 65536, ep, error));
    EXPECT_EQ(error, "port out of range: 65536");
}

}  // namespace
