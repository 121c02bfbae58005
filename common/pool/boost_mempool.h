#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include <boost/pool/pool.hpp>

// One size class of the block pool: blocks of blockSize bytes, at most blockLimit
// of them handed out from the class's own storage at a time.
//
// Threading: any thread; every operation holds `mutex`, the counters' reads too.
class PoolStru {
public:
    PoolStru(int blockSize, int blockLimit);
    ~PoolStru();

    // A block of blockSize bytes: from the free list, by growing the storage, or,
    // at the limit, from the system allocator (counted in countFromSystem).
    void* malloc();
    // Gives a block back to the storage it came from.
    void free(void* p);
    // The storage's next growth takes `blocks` blocks at once; later growth starts
    // again from the usual step.
    void growNextBy(int blocks);
    // Both counters, read together (reports on other threads).
    void counts(int& fromPool, int& fromSystem);
    // The size of each block, and how many the class's own storage hands out at most.
    int size() const { return blockSize; }
    int limit() const { return blockLimit; }

private:
    void* mallocFromSystem();

    const int blockSize;
    const int blockLimit;
    // Blocks handed out now, from the system allocator and from the storage.
    int countFromSystem;
    int countFromPool;

    std::mutex mutex;
    boost::pool<boost::default_user_allocator_new_delete> storage;
};

// The process-wide allocator of frame buffers in 512 * 2^k size classes.
// Blocks carry no header: free() must be given the size that malloc() was given.
class MemPool {
public:
    explicit MemPool(int blocknumbers);

    // The process-wide pool of 15 classes (512 bytes .. 8 MiB).
    static MemPool& instance();

    // Takes min(count, blockLimit) blocks of the class serving size and gives them back.
    void InitPool(int size, int count);
    void* malloc(int size);
    void free(int size, void* p);
    // Copies the counters of the class serving size, read under that class's lock.
    void CheckPool(int size, int& countFromPool, int& countFromSystem);

    // Index of the class serving size, or -1 when no class is large enough.
    int classIndex(int size) const;
    // Block size of the class serving size, or size itself when none does.
    int blockSizeFor(int size) const;

private:
    std::vector<std::shared_ptr<PoolStru>> pools;
    int blocknumbers;
};
