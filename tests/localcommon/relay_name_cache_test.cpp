/*
 * Checks what the relay name cache answers at chosen moments: store and lookup take the time as an
 * argument, so entries age without any waiting. One test follows a single entry through expiry,
 * renewal and removal, the other fills a cache past its limit.
 */
#include "relay_name_cache.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
typedef relay_name_cache::endpoint endpoint;

endpoint at(const char* address, unsigned short port) {
    return endpoint(boost::asio::ip::make_address(address), port);
}

TEST(RelayNameCache, NameIsResolvedAtMostOncePerTtlAndAgainAfterAFailure) {
    relay_name_cache cache(30s);
    const auto t0 = relay_name_cache::clock::now();
    const std::vector<endpoint> addresses = {at("::1", 9000), at("127.0.0.1", 9000)};
    EXPECT_TRUE(cache.lookup("relay.test", 9000, t0).empty());
    cache.store("relay.test", 9000, addresses, t0);
    EXPECT_EQ(cache.lookup("relay.test", 9000, t0 + 29s), addresses);
    // Another port of the same name is another relay.
    EXPECT_TRUE(cache.lookup("relay.test", 9001, t0 + 1s).empty());
    // An age of exactly 30 s already counts as expired.
    EXPECT_TRUE(cache.lookup("relay.test", 9000, t0 + 30s).empty());
    cache.store("relay.test", 9000, addresses, t0 + 30s);
    EXPECT_EQ(cache.lookup("relay.test", 9000, t0 + 31s), addresses);
    cache.forget("relay.test", 9000);  // a connect to it failed
    // The entry renewed at 30 s would be only 2 s old, so it is forget() that removed it.
    EXPECT_TRUE(cache.lookup("relay.test", 9000, t0 + 32s).empty());
    // The hits are at 29 s and 31 s; the misses are the first lookup, port 9001, 30 s and 32 s.
    EXPECT_EQ(cache.hits(), 2u);
    EXPECT_EQ(cache.misses(), 4u);
}

TEST(RelayNameCache, StaysBoundedDroppingTheOldest) {
    relay_name_cache cache(30s, 2);
    const auto t0 = relay_name_cache::clock::now();
    cache.store("a", 1, {at("10.0.0.1", 1)}, t0);
    cache.store("b", 1, {at("10.0.0.2", 1)}, t0 + 1s);
    cache.store("c", 1, {at("10.0.0.3", 1)}, t0 + 2s);
    // If this took a place, b would be dropped as the oldest and its check below would fail.
    cache.store("d", 1, {}, t0 + 3s);  // nothing resolved: nothing kept
    EXPECT_TRUE(cache.lookup("a", 1, t0 + 3s).empty());
    EXPECT_FALSE(cache.lookup("b", 1, t0 + 3s).empty());
    EXPECT_FALSE(cache.lookup("c", 1, t0 + 3s).empty());
}

}  // namespace
