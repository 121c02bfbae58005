#include "relay/relay_name_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "dial/dialer.h"
#include "packet_filter.h"
#include "test_names.h"
#include "wait_until.h"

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

// An address that worked goes first for the next tunnels, until a connect to it
// fails; the resolver's order holds otherwise.
TEST(RelayNameCache, TheAddressThatWorkedGoesFirstUntilItFails) {
    relay_name_cache cache;
    const std::vector<endpoint> resolved = {at("::1", 9000), at("::2", 9000),
                                            at("127.0.0.1", 9000)};
    cache.store("relay.test", 9000, resolved);
    const struct {
        const char* name;
        endpoint address;
        bool worked;
        std::vector<endpoint> order;
    } steps[] = {
        {"the third worked", at("127.0.0.1", 9000), true,
         {at("127.0.0.1", 9000), at("::1", 9000), at("::2", 9000)}},
        {"another one failed", at("::1", 9000), false,
         {at("127.0.0.1", 9000), at("::1", 9000), at("::2", 9000)}},
        {"an address it never gave", at("10.0.0.1", 9000), true,
         {at("127.0.0.1", 9000), at("::1", 9000), at("::2", 9000)}},
        {"the second worked", at("::2", 9000), true,
         {at("::2", 9000), at("::1", 9000), at("127.0.0.1", 9000)}},
        {"and then failed", at("::2", 9000), false, resolved},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        cache.attempted("relay.test", 9000, s.address, s.worked);
        EXPECT_EQ(cache.lookup("relay.test", 9000), s.order);
    }
    cache.unreachable("relay.test", 9000);
    EXPECT_TRUE(cache.lookup("relay.test", 9000).empty());
}

// The cache's lookups from an I/O thread, with a resolver of the test's own.
class RelayNameLookups : public ::testing::Test {
protected:
    RelayNameLookups() : guard(io.get_executor()), thread([this] { io.run(); }) {}
    ~RelayNameLookups() override {
        guard.reset();
        io.stop();
        thread.join();
    }

    struct answers {
        std::mutex mutex;
        std::vector<std::vector<endpoint>> found;
        std::size_t failed = 0;
        std::size_t count() {
            std::lock_guard<std::mutex> lock(mutex);
            return found.size() + failed;
        }
    };

    // n lookups of name posted from the I/O thread, as n tunnels make them.
    void lookUp(relay_name_cache& cache, const std::string& name, int n, answers& into) {
        boost::asio::post(io, [&cache, &into, name, n, this] {
            for (int i = 0; i < n; ++i) {
                cache.lookup(io, name, 9000,
                             [&into](const boost::system::error_code& ec,
                                     const std::vector<endpoint>& found) {
                                 std::lock_guard<std::mutex> lock(into.mutex);
                                 if (ec) {
                                     ++into.failed;
                                 } else {
                                     into.found.push_back(found);
                                 }
                             });
            }
        });
    }

    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
    std::thread thread;
};

// 150 tunnels need one name at once: one lookup, whose answer all of them share;
// a failed lookup is shared too and not kept.
TEST_F(RelayNameLookups, OneLookupInFlightPerName) {
    std::mutex mutex;
    std::map<std::string, int> calls;
    // The first lookups hang until every tunnel has asked, so that all of them find
    // one in flight whatever the machine's speed.
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    relay_name_cache cache(30s, 64, 4,
                           [&](const std::string& name, unsigned short port,
                               boost::system::error_code& ec) -> std::vector<endpoint> {
                               {
                                   std::lock_guard<std::mutex> lock(mutex);
                                   ++calls[name];
                               }
                               released.wait_for(10s);
                               if (name == "gone.test") {
                                   ec = boost::asio::error::host_not_found;
                                   return {};
                               }
                               return {at("127.0.0.1", port)};
                           });
    answers relayAnswers, goneAnswers;
    lookUp(cache, "relay.test", 150, relayAnswers);
    lookUp(cache, "gone.test", 10, goneAnswers);
    EXPECT_TRUE(waitUntil([&] { return cache.joined() == 158u; }, std::chrono::milliseconds(10000)))
        << cache.joined();
    release.set_value();
    ASSERT_TRUE(waitUntil([&] { return relayAnswers.count() == 150 && goneAnswers.count() == 10; },
                          std::chrono::milliseconds(10000)));
    EXPECT_EQ(relayAnswers.failed, 0u);
    for (const auto& found : relayAnswers.found) EXPECT_EQ(found, std::vector<endpoint>{at("127.0.0.1", 9000)});
    EXPECT_EQ(goneAnswers.failed, 10u);
    EXPECT_EQ(cache.misses(), 2u);
    EXPECT_EQ(cache.joined(), 158u);
    // Kept: answered at once. The failure was not kept: looked up again.
    answers again, goneAgain;
    lookUp(cache, "relay.test", 1, again);
    lookUp(cache, "gone.test", 1, goneAgain);
    ASSERT_TRUE(waitUntil([&] { return again.count() == 1 && goneAgain.count() == 1; },
                          std::chrono::milliseconds(10000)));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(calls["relay.test"], 1);
    EXPECT_EQ(calls["gone.test"], 2);
    EXPECT_EQ(cache.hits(), 1u);
}

// A name whose lookup hangs holds up no other name's.
TEST_F(RelayNameLookups, ASlowNameHoldsUpNoOther) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    relay_name_cache cache(30s, 64, 4,
                           [released](const std::string& name, unsigned short port,
                                      boost::system::error_code&) -> std::vector<endpoint> {
                               if (name == "slow.test") released.wait();
                               return {at("127.0.0.1", port)};
                           });
    answers slow, fast;
    lookUp(cache, "slow.test", 3, slow);
    lookUp(cache, "fast.test", 3, fast);
    EXPECT_TRUE(waitUntil([&] { return fast.count() == 3; }, std::chrono::milliseconds(5000)));
    EXPECT_EQ(slow.count(), 0u);
    release.set_value();
    EXPECT_TRUE(waitUntil([&] { return slow.count() == 3; }, std::chrono::milliseconds(5000)));
}

// A dial waiting for a lookup that hangs gives up at its own resolve deadline; the
// answer that comes later is ignored, and kept for the next dial.
TEST_F(RelayNameLookups, AWaitingDialEndsAtItsOwnDeadline) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    relay_name_cache cache(30s, 64, 4,
                           [released](const std::string&, unsigned short port,
                                      boost::system::error_code&) -> std::vector<endpoint> {
                               released.wait();
                               return {at("127.0.0.1", port)};
                           });
    dialer::options opts;
    opts.names = &cache;
    opts.limits.resolve = std::chrono::milliseconds(200);
    std::promise<std::string> done;
    boost::asio::post(io, [&] {
        dialer::create(io, opts)->dial("hanging.test", 9000,
                                       [&](const dialer::error& err, dial_stream&, const endpoint&) {
                                           done.set_value(err.text());
                                       });
    });
    auto result = done.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(result.get(), "step=resolve reason=timed out after 200 ms");
    release.set_value();
    EXPECT_TRUE(waitUntil([&] { return !cache.lookup("hanging.test", 9000).empty(); },
                          std::chrono::milliseconds(5000)));
}

// Dials through the cache: the first to a name whose first address never answers
// waits out the attempt delay; the next starts with the address that worked and
// does not wait. (A long attempt delay keeps the two apart on a loaded machine.)
TEST_F(RelayNameLookups, ADialStartsWithTheAddressThatWorked) {
    std::string why;
    if (!test_names::available(why) || !packet_filter::available(why)) GTEST_SKIP() << why;
    boost::asio::ip::tcp::acceptor peer(io, at("127.0.0.1", 0));
    const unsigned short port = peer.local_endpoint().port();
    packet_filter drop;
    ASSERT_TRUE(drop.dropTo("::1", port, why)) << why;
    relay_name_cache cache;
    dialer::options opts;
    opts.names = &cache;
    opts.limits.attemptDelay = std::chrono::milliseconds(2000);
    const auto dialOnce = [&](endpoint& used) {
        std::promise<std::string> done;
        const auto start = std::chrono::steady_clock::now();
        boost::asio::post(io, [&] {
            dialer::create(io, opts)->dial(
                test_names::v6First, port,
                [&](const dialer::error& err, dial_stream&, const endpoint& e) {
                    used = e;
                    done.set_value(err ? err.text() : "");
                });
        });
        auto result = done.get_future();
        EXPECT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_EQ(result.get(), "");
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
    };
    endpoint used;
    EXPECT_GE(dialOnce(used).count(), 2000);
    EXPECT_EQ(used, at("127.0.0.1", port));
    EXPECT_LT(dialOnce(used).count(), 1000);
    EXPECT_EQ(used, at("127.0.0.1", port));
    EXPECT_EQ(cache.misses(), 1u);
    EXPECT_EQ(cache.hits(), 1u);
}

}  // namespace
