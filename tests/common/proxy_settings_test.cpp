#include "proxy_settings.h"

#include <gtest/gtest.h>

namespace {

TEST(ProxySettings, ReadsEachForm) {
    const struct {
        const char* text;
        proxy_settings::kind_t kind;
        const char* host;
        unsigned short port;
        const char* user;
        const char* password;
        const char* redacted;
    } cases[] = {
        {"", proxy_settings::none, "", 0, "", "", ""},
        {"http://proxy.example:3128", proxy_settings::http, "proxy.example", 3128, "", "",
         "http://proxy.example:3128"},
        {"http://proxy.example:3128/", proxy_settings::http, "proxy.example", 3128, "", "",
         "http://proxy.example:3128"},
        {"http://al:pw@10.0.0.1:8080", proxy_settings::http, "10.0.0.1", 8080, "al", "pw",
         "http://al:***@10.0.0.1:8080"},
        {"socks5://[::1]:1080", proxy_settings::socks5, "::1", 1080, "", "", "socks5://[::1]:1080"},
        {"socks5h://u:p%40ss%3Aw@h:1", proxy_settings::socks5h, "h", 1, "u", "p@ss:w",
         "socks5h://u:***@h:1"},
        {"socks5://u:p@ss@h:1", proxy_settings::socks5, "h", 1, "u", "p@ss", "socks5://u:***@h:1"},
        {"http://onlyuser@h:2", proxy_settings::http, "h", 2, "onlyuser", "",
         "http://onlyuser:***@h:2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        proxy_settings p;
        std::string error;
        ASSERT_TRUE(proxy_settings::parse(c.text, p, error)) << error;
        EXPECT_EQ(p.kind, c.kind);
        EXPECT_EQ(p.host, c.host);
        EXPECT_EQ(p.port, c.port);
        EXPECT_EQ(p.user, c.user);
        EXPECT_EQ(p.password, c.password);
        EXPECT_EQ(p.redacted(), c.redacted);
    }
}

// Refusals say why, and never repeat the password.
TEST(ProxySettings, RefusesWhatIsNotAProxy) {
    const char* const bad[] = {
        "proxy.example:3128",          // no scheme
        "https://h:443",               // not a proxy kind of ours
        "socks4://h:1080",
        "http://h",                    // no port
        "http://h:0",
        "http://h:65536",
        "http://h:12ab",
        "http://:3128",
        "http://h:1/path",
        "http://[::1:3128",
        "http://::1:3128",             // IPv6 without brackets
        "http://:secretpw@h:1",        // password without a user
        "http://u:bad%zzsecretpw@h:1",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        proxy_settings p;
        std::string error;
        EXPECT_FALSE(proxy_settings::parse(text, p, error));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(error.find("secretpw"), std::string::npos);
        EXPECT_FALSE(p.enabled());
    }
    proxy_settings p;
    std::string error;
    EXPECT_FALSE(proxy_settings::parse("socks5://u:" + std::string(256, 'x') + "@h:1", p, error));
}

// A '/', '?' or '#' in the credentials would end the address for any URL reader: the
// refusal says to encode it (and what a path after the address is), and the encoded
// form reads back as the password meant.
TEST(ProxySettings, DelimitersInTheCredentialsAreToBeEncoded) {
    const std::string encode = "must be percent-encoded (%2F, %3F, %23)";
    const struct {
        const char* text;
        std::string error;
    } cases[] = {
        {"http://u:sec/retpw@h:1", encode},
        {"socks5://u:sec?retpw@h:1", encode},
        {"socks5h://u:sec#retpw@h:1", encode},
        {"http://u/ser:secretpw@h:1", encode},
        {"http://u:secretpw@h:1/path", "a proxy URL has no path"},
        {"http://h:1?x", "a proxy URL has no path"},
        {"http://h:1#x", "a proxy URL has no path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        proxy_settings p;
        std::string error;
        EXPECT_FALSE(proxy_settings::parse(c.text, p, error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_EQ(error.find("secretpw"), std::string::npos);
    }
    proxy_settings p;
    std::string error;
    ASSERT_TRUE(proxy_settings::parse("http://u:a%2Fb%3Fc%23d%25@h:1", p, error)) << error;
    EXPECT_EQ(p.password, "a/b?c#d%");
}

}  // namespace
