#pragma once

#include <cstddef>

// Gives memory back to the system after a burst of tunnels has closed. While
// tunnels run, the allocator keeps what they freed for the next ones; once the count
// falls from a burst (at least `burst` tunnels open at some time) to a low-water mark,
// the freed pages are returned (malloc_trim), so that RSS follows the load down.
//
// Threading: update() is called under its owner's lock; trim() without any lock
// (it walks the allocator's heaps).
class burst_trim {
public:
    explicit burst_trim(std::size_t burst = 256, std::size_t lowWater = 32)
        : burst_(burst), lowWater_(lowWater), peak_(0) {}

    // The tunnel count has changed to tunnels; true when memory should go back now.
    bool update(std::size_t tunnels);
    // Returns the allocator's free pages to the system.
    static void trim();

private:
    const std::size_t burst_;
    const std::size_t lowWater_;
    // Highest count since the last trim.
    std::size_t peak_;
};
