#include "pool/boost_mempool.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <vector>

namespace {

TEST(MemPool, ClassLookup) {
    MemPool pool(15);
    const std::pair<int, int> cases[] = {
        {0, 512},         {1, 512},         {512, 512},         {513, 1024},
        {1024, 1024},     {1025, 2048},     {1536, 2048},       {4097, 8192},
        {65536, 65536},   {65537, 131072},  {8388608, 8388608}, {8388609, 8388609},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pool.blockSizeFor(c.first), c.second) << "size " << c.first;
    }
    EXPECT_EQ(pool.classIndex(8388609), -1);
}

TEST(MemPool, PrefilledClassServesWithoutFallback) {
    MemPool pool(15);
    pool.InitPool(1024, 1024);
    std::vector<void*> blocks;
    for (int i = 0; i < 1024; ++i) blocks.push_back(pool.malloc(1000));
    int fromPool = -1, fromSystem = -1;
    pool.CheckPool(1024, fromPool, fromSystem);
    EXPECT_EQ(fromPool, 1024);
    EXPECT_EQ(fromSystem, 0);
    for (void* p : blocks) pool.free(1000, p);
    pool.CheckPool(1024, fromPool, fromSystem);
    EXPECT_EQ(fromPool, 0);
    EXPECT_EQ(fromSystem, 0);
}

// The prefill stays resident for the life of the process: it must take what was asked
// for, not the next step of a doubling series (which for 512 blocks would be 1,022).
TEST(MemPool, PrefillTakesAboutWhatWasAskedFor) {
    MemPool pool(15);
    const struct mallinfo2 before = mallinfo2();
    pool.InitPool(4096, 512);
    const struct mallinfo2 after = mallinfo2();
    const std::size_t grown = (after.hblkhd + after.uordblks) - (before.hblkhd + before.uordblks);
    // A sanitizer's allocator keeps no mallinfo: nothing to measure there.
    if (grown == 0) GTEST_SKIP() << "the allocator reports no mallinfo";
    EXPECT_GE(grown, std::size_t{512} * 4096);
    EXPECT_LT(grown, std::size_t{512} * 4096 * 5 / 4);
}

TEST(MemPool, LimitFallsBackToSystemAndBack) {
    MemPool pool(15);
    std::vector<void*> blocks;
    for (int i = 0; i < 2048; ++i) blocks.push_back(pool.malloc(100));
    void* extra = pool.malloc(512);  // the 2049th outstanding 512-byte block
    ASSERT_NE(extra, nullptr);
    int fromPool = 0, fromSystem = 0;
    pool.CheckPool(512, fromPool, fromSystem);
    EXPECT_EQ(fromPool, 2048);
    EXPECT_EQ(fromSystem, 1);

    // A pool block freed while a system block is out is still recognised as the pool's.
    pool.free(512, blocks.back());
    blocks.pop_back();
    pool.CheckPool(512, fromPool, fromSystem);
    EXPECT_EQ(fromPool, 2047);
    EXPECT_EQ(fromSystem, 1);

    pool.free(512, extra);
    pool.CheckPool(512, fromPool, fromSystem);
    EXPECT_EQ(fromSystem, 0);
    for (void* p : blocks) pool.free(512, p);
    pool.CheckPool(512, fromPool, fromSystem);
    EXPECT_EQ(fromPool, 0);
}

TEST(MemPool, LargestClassFloorAndOversizeRequests) {
    MemPool pool(15);
    std::vector<void*> big;
    for (int i = 0; i < 33; ++i) big.push_back(pool.malloc(8388608));
    int fromPool = 0, fromSystem = 0;
    pool.CheckPool(8388608, fromPool, fromSystem);
    EXPECT_EQ(fromPool, 32);
    EXPECT_EQ(fromSystem, 1);
    for (void* p : big) pool.free(8388608, p);

    void* huge = pool.malloc(8388609);
    ASSERT_NE(huge, nullptr);
    static_cast<char*>(huge)[8388608] = 1;  // the whole requested size is usable
    pool.free(8388609, huge);
}

TEST(MemPool, NoClassesMeansSystemAllocator) {
    MemPool pool(0);
    void* p = pool.malloc(100);
    ASSERT_NE(p, nullptr);
    pool.free(100, p);
    int fromPool = 7, fromSystem = 7;
    pool.CheckPool(100, fromPool, fromSystem);  // no class: untouched
    EXPECT_EQ(fromPool, 7);
    EXPECT_EQ(fromSystem, 7);
    MemPool::instance().InitPool(9000000, 10);  // no class: logged, nothing else
}

}  // namespace
