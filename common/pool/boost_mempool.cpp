#include "pool/boost_mempool.h"

#include <cstdlib>

#include "log/loghelper.h"

namespace {

const int kSmallestBlock = 512;
const int kClassBudget = 134217728;  // 128 MiB per class
const int kMinBlocks = 32;
const int kMaxBlocks = 2048;

int limitFor(int blockSize) {
    int limit = kClassBudget / blockSize;
    if (limit < kMinBlocks) limit = kMinBlocks;
    if (limit > kMaxBlocks) limit = kMaxBlocks;
    return limit;
}

}  // namespace

PoolStru::PoolStru(int blockSize_, int blockLimit_)
    : blockSize(blockSize_),
      blockLimit(blockLimit_),
      countFromSystem(0),
      countFromPool(0),
      storage(static_cast<std::size_t>(blockSize_), 2, static_cast<std::size_t>(blockLimit_)) {}

PoolStru::~PoolStru() = default;

void* PoolStru::mallocFromSystem() {
    LOG_STMT(Debug, "") << "malloc from system1: " << blockSize;
    void* p = std::malloc(static_cast<std::size_t>(blockSize));
    if (p) ++countFromSystem;
    return p;
}

void* PoolStru::malloc() {
    std::lock_guard<std::mutex> lock(mutex);
    if (countFromPool >= blockLimit) return mallocFromSystem();

    // Large classes grow in small steps so that a burst does not pin much memory.
    if (blockLimit >= 100 && blockLimit <= 199) {
        storage.set_next_size(10);  // also resets the start size
    } else if (blockLimit <= 99 && storage.get_next_size() > 10) {
        storage.set_next_size(2);
    }

    void* p = storage.malloc();  // pops the free list, or grows by the next size
    if (!p) return mallocFromSystem();
    ++countFromPool;
    return p;
}

void PoolStru::counts(int& fromPool, int& fromSystem) {
    std::lock_guard<std::mutex> lock(mutex);
    fromPool = countFromPool;
    fromSystem = countFromSystem;
}

void PoolStru::free(void* p) {
    if (!p) return;
    std::lock_guard<std::mutex> lock(mutex);
    if (countFromSystem <= 0 || storage.is_from(p)) {
        storage.free(p);
        --countFromPool;
        return;
    }
    LOG_STMT(Debug, "") << "free to system1: " << blockSize;
    std::free(p);
    --countFromSystem;
}

void PoolStru::growNextBy(int blocks) {
    std::lock_guard<std::mutex> lock(mutex);
    storage.set_next_size(static_cast<std::size_t>(blocks));
}

MemPool::MemPool(int blocknumbers_) : blocknumbers(blocknumbers_) {
    if (blocknumbers < 1) {
        LOG_STMT(Error, "") << "error blocknumbers";
        blocknumbers = 0;
        return;
    }
    pools.reserve(static_cast<std::size_t>(blocknumbers));
    for (int k = 0; k < blocknumbers; ++k) {
        const int size = kSmallestBlock << k;
        pools.push_back(std::make_shared<PoolStru>(size, limitFor(size)));
    }
}

MemPool& MemPool::instance() {
    static MemPool s_pool(15);
    return s_pool;
}

int MemPool::classIndex(int size) const {
    if (size < kSmallestBlock) size = kSmallestBlock;
    // Units of 512 bytes, rounded up, then the smallest power of two that holds them.
    const long long units = (static_cast<long long>(size) + kSmallestBlock - 1) / kSmallestBlock;
    int k = 0;
    while ((1LL << k) < units) ++k;
    return k < blocknumbers ? k : -1;
}

int MemPool::blockSizeFor(int size) const {
    const int k = classIndex(size);
    return k < 0 ? size : pools[static_cast<std::size_t>(k)]->size();
}

void MemPool::InitPool(int size, int count) {
    const int k = classIndex(size);
    if (k < 0) {
        LOG_STMT(Error, "") << "InitPool, error index.";
        return;
    }
    PoolStru& cls = *pools[static_cast<std::size_t>(k)];
    if (count <= 0) return;
    if (count > cls.limit()) count = cls.limit();
    // Grown in steps of 2, 4, 8 ... the storage would end up with up to twice the
    // blocks asked for, every one of them touched by the free list and resident for
    // good: one chunk of exactly `count` blocks instead.
    cls.growNextBy(count);
    std::vector<void*> held;
    held.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) held.push_back(cls.malloc());
    for (void* p : held) cls.free(p);
    cls.growNextBy(2);
}

void* MemPool::malloc(int size) {
    const int k = classIndex(size);
    if (k >= 0) return pools[static_cast<std::size_t>(k)]->malloc();
    LOG_STMT(Debug, "") << "malloc from system: " << size;
    return std::malloc(static_cast<std::size_t>(size));
}

void MemPool::free(int size, void* p) {
    const int k = classIndex(size);
    if (k >= 0) {
        pools[static_cast<std::size_t>(k)]->free(p);
        return;
    }
    LOG_STMT(Debug, "") << "free to system: " << size;
    std::free(p);
}

void MemPool::CheckPool(int size, int& countFromPool, int& countFromSystem) {
    const int k = classIndex(size);
    if (k < 0) {
        LOG_STMT(Error, "") << "error index. " << size;
        return;
    }
    pools[static_cast<std::size_t>(k)]->counts(countFromPool, countFromSystem);
}
