/*
 * Checks bench_flag both ways: encode followed by decode must give back the same endpoint, and
 * decode must refuse strings that differ from a made flag in length, marks or address.
 */
#include "bench_flag.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

TEST(BenchFlag, NamesItsTargetInTheShapeOfAGrantedFlag) {
    // Short and long addresses, IPv4 and IPv6, with ports from 1 to 65535: the flag's size must
    // not depend on how long the address text is.
    const std::vector<tcp::endpoint> targets = {
        tcp::endpoint(make_address("127.0.0.1"), 5201),
        tcp::endpoint(make_address("10.20.30.40"), 65535),
        tcp::endpoint(make_address("::1"), 80),
        tcp::endpoint(make_address("fd00:1234:5678:9abc:def0:1234:5678:9abc"), 1),
    };
    for (const auto& target : targets) {
        const std::string flag = bench_flag::encode(target);
        ASSERT_EQ(flag.size(), bench_flag::kSize) << target;
        EXPECT_EQ(flag.substr(64, 2), "==");
        // The second mark ends the flag: 75 + 2 = 77 characters.
        EXPECT_EQ(flag.substr(75, 2), "==");
        tcp::endpoint decoded;
        ASSERT_TRUE(bench_flag::decode(flag, decoded)) << flag;
        EXPECT_EQ(decoded, target);
        EXPECT_NE(bench_flag::encode(target), flag);  // the filler keeps tunnels apart
    }
}

TEST(BenchFlag, RefusesFlagsItDidNotMake) {
    const std::string good = bench_flag::encode(tcp::endpoint(make_address("127.0.0.1"), 5201));
    std::string noSlash = good;
    noSlash[14] = 'x';
    std::string noMiddleMark = good;
    noMiddleMark[65] = 'x';
    const std::vector<std::string> bad = {
        "",
        good.substr(0, 76),
        good + "x",
        noSlash,
        noMiddleMark,
        std::string(77, 'A'),
        "127.0.0.1:0/" + good.substr(12),      // port 0
        "127.0.0.1:99999/" + good.substr(16),  // port out of range
        "localhost:5201/" + good.substr(15),   // not a numeric address
    };
    for (const auto& flag : bad) {
        tcp::endpoint decoded;
        EXPECT_FALSE(bench_flag::decode(flag, decoded)) << flag;
    }
}

}  // namespace
