#include "net/endpoint_allow_list.h"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace asio = boost::asio;

bool allows(const endpoint_allow_list& list, const char* address, unsigned short port) {
    return list.allows(asio::ip::make_address(address), port);
}

TEST(EndpointAllowList, ReadsEveryFormAndMatchesAddressAndPort) {
    struct Probe {
        const char* address;
        unsigned short port;
        bool allowed;
    };
    struct Case {
        const char* text;
        const char* canonical;
        std::vector<Probe> probes;
    };
    const Case cases[] = {
        {"203.0.113.0/24:7000-7100",
         "203.0.113.0/24:7000-7100",
         {{"203.0.113.0", 7000, true},
          {"203.0.113.255", 7100, true},
          {"203.0.113.9", 6999, false},
          {"203.0.113.9", 7101, false},
          {"203.0.114.1", 7050, false},
          {"::ffff:203.0.113.9", 7050, true},  // mapped: judged as IPv4
          {"2001:db8::1", 7050, false}}},
        {"2001:db8::/32",
         "2001:db8::/32",
         {{"2001:db8:ffff::1", 1, true}, {"2001:db9::1", 443, false}, {"32.1.13.184", 443, false}}},
        {"198.51.100.7", "198.51.100.7", {{"198.51.100.7", 65535, true}, {"198.51.100.8", 80, false}}},
        {"198.51.100.7:443", "198.51.100.7:443", {{"198.51.100.7", 443, true}, {"198.51.100.7", 444, false}}},
        {"[2001:db8::/32]:7000", "[2001:db8::/32]:7000",
         {{"2001:db8::5", 7000, true}, {"2001:db8::5", 7001, false}}},
        {"[2001:db8::1]:1-1024", "[2001:db8::1]:1-1024", {{"2001:db8::1", 1024, true}, {"2001:db8::2", 80, false}}},
        // A bare IPv6 text is an address, never an address and a port.
        {"2001:db8::1:7000", "2001:db8::1:7000", {{"2001:db8::1:7000", 9, true}, {"2001:db8::1", 7000, false}}},
        {"[::1]", "::1", {{"::1", 80, true}}},
        {"0.0.0.0/0:443", "0.0.0.0/0:443", {{"10.1.2.3", 443, true}, {"10.1.2.3", 80, false}, {"::1", 443, false}}},
        {"::/0", "::/0", {{"2001:db8::1", 80, true}, {"127.0.0.1", 80, false}}},
        {"10.0.0.0/8:22, 2001:db8::/32 ,192.0.2.1",
         "10.0.0.0/8:22,2001:db8::/32,192.0.2.1",
         {{"10.200.0.1", 22, true}, {"10.200.0.1", 23, false}, {"2001:db8::9", 23, true},
          {"192.0.2.1", 23, true}}},
        // An IPv4-mapped entry is the IPv4 range it carries.
        {"::ffff:10.0.0.0/104", "10.0.0.0/8", {{"10.9.9.9", 80, true}, {"::ffff:10.9.9.9", 80, true}}},
        {"172.16.0.0/12", "172.16.0.0/12", {{"172.31.255.255", 1, true}, {"172.32.0.0", 1, false}}},
        {"", "", {{"127.0.0.1", 80, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        endpoint_allow_list list;
        std::string why;
        ASSERT_TRUE(endpoint_allow_list::parse(c.text, list, why)) << why;
        EXPECT_EQ(list.text(), c.canonical);
        endpoint_allow_list again;
        ASSERT_TRUE(endpoint_allow_list::parse(list.text(), again, why)) << why;
        EXPECT_TRUE(again == list);
        for (const Probe& p : c.probes) {
            EXPECT_EQ(allows(list, p.address, p.port), p.allowed) << p.address << " port " << p.port;
        }
    }
}

TEST(EndpointAllowList, RefusesMalformedEntriesNamingTheFirst) {
    struct Case {
        const char* text;
        const char* why;
    };
    const Case cases[] = {
        {"10.0.0.0/33", "entry 1 \"10.0.0.0/33\": \"33\" is not a prefix length (0 to 32)"},
        {"2001:db8::/129", "\"129\" is not a prefix length (0 to 128)"},
        {"10.0.0.0/", "\"\" is not a prefix length"},
        {"10.0.0.0/-1", "is not a prefix length"},
        {"10.1.2.3/8", "has bits set past its /8 prefix (the range is 10.0.0.0/8)"},
        {"2001:db8::1/32", "(the range is 2001:db8::/32)"},
        {"10.0.0.0/8,relay.example.net",
         "entry 2 \"relay.example.net\": \"relay.example.net\" is not an IPv4 or IPv6 address"},
        {"10.0.0.1,,10.0.0.2", "entry 2 \"\": empty"},
        {"10.0.0.1,", "entry 2 \"\": empty"},
        {"10.0.0.1:0", "\"0\" is not a port (1 to 65535)"},
        {"10.0.0.1:65536", "\"65536\" is not a port"},
        {"10.0.0.1:", "\"\" is not a port"},
        {"10.0.0.1:7100-7000", "the port range 7100-7000 runs backwards"},
        {"10.0.0.1:70-", "is not a port"},
        {"10.0.0.1:http", "is not a port"},
        {"10.0.0.1:+80", "is not a port"},
        {"2001:db8::/32:7000", "an IPv6 entry with ports is written [2001:db8::/32]:7000"},
        {"[2001:db8::1", "no closing bracket"},
        {"[2001:db8::1]7000", "after the bracket is not \":port\""},
        {"[10.0.0.1]:80", "brackets are for IPv6 addresses only"},
        {"fe80::1%eth0", "is not an IPv4 or IPv6 address"},
        {"10.1.2", "is not an IPv4 or IPv6 address"},
        {"::ffff:10.0.0.0/64", "an IPv4-mapped range needs a prefix of 96 or more"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        endpoint_allow_list list;
        std::string why;
        ASSERT_TRUE(endpoint_allow_list::parse("192.0.2.0/24", list, why));
        EXPECT_FALSE(endpoint_allow_list::parse(c.text, list, why));
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
        // The list it was given stays as it was.
        EXPECT_EQ(list.text(), "192.0.2.0/24");
    }
}

}  // namespace
