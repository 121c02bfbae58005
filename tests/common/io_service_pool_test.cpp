#include "net/io_service_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/post.hpp>

#include "wait_until.h"

namespace {

TEST(IOServicePool, StrictRotation) {
    IOServicePool pool(3);
    IOService* first[3];
    for (auto& p : first) p = &pool.getIOService();
    EXPECT_NE(first[0], first[1]);
    EXPECT_NE(first[1], first[2]);
    EXPECT_NE(first[0], first[2]);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(&pool.getIOService(), first[i]);

    IOServicePool single(1);
    IOService* only = &single.getIOService();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(&single.getIOService(), only);
}

TEST(IOServicePool, EachContextRunsOnItsOwnThread) {
    IOServicePool pool(3);
    pool.open();
    std::atomic<int> done{0};
    std::thread::id ids[3];
    for (int i = 0; i < 3; ++i) {
        boost::asio::post(pool.getIOService(), [&, i] {
            ids[i] = std::this_thread::get_id();
            ++done;
        });
    }
    ASSERT_TRUE(waitUntil([&] { return done == 3; }));
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_NE(ids[1], ids[2]);
    pool.stop();
}

TEST(IOServicePool, NothingRunsAfterStop) {
    IOServicePool pool(2);
    pool.open();
    pool.stop();  // returns only once every thread has left its run loop
    std::atomic<int> ran{0};
    boost::asio::post(pool.getIOService(), [&] { ++ran; });
    boost::asio::post(pool.getIOService(), [&] { ++ran; });
    quietWindow(std::chrono::milliseconds(50));  // nothing runs
    EXPECT_EQ(ran, 0);
}

TEST(IOServicePool, ConcurrentRotationStaysInPool) {
    IOServicePool pool(3);
    std::atomic<int> counts[3] = {{0}, {0}, {0}};
    IOService* ctx[3] = {&pool.getIOService(), &pool.getIOService(), &pool.getIOService()};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 3000; ++i) {
                IOService* c = &pool.getIOService();
                for (int k = 0; k < 3; ++k) {
                    if (c == ctx[k]) ++counts[k];
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counts[0] + counts[1] + counts[2], 12000);
    for (auto& c : counts) EXPECT_EQ(c, 4000);
}

}  // namespace
