#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

typedef boost::asio::io_context IOService;

// A fixed set of I/O contexts, each run by one thread of its own, handed out in
// strict rotation. Every asynchronous object lives on exactly one context.
//
// Threading: the owner constructs, opens and stops the pool; getIOService() may be
// called from any thread (the rotation index is atomic).
class IOServicePool {
public:
    explicit IOServicePool(std::size_t size);
    ~IOServicePool();

    IOServicePool(const IOServicePool&) = delete;
    IOServicePool& operator=(const IOServicePool&) = delete;

    // Starts one thread per context; returns 0.
    int open();
    // The next context in rotation: 0, 1, ..., size-1, 0, ...
    IOService& getIOService();
    // The position of the next context in rotation, taken as getIOService() takes
    // it; with at(), for an object that wants neighbouring contexts (a port watched
    // from several).
    std::size_t nextPosition();
    // The context at position i, counted round the pool.
    IOService& at(std::size_t i) { return *contexts[i % poolSize]; }
    // Releases the work guards and stops every context; joins the threads.
    void stop();

    std::size_t size() const { return poolSize; }

private:
    typedef boost::asio::executor_work_guard<IOService::executor_type> work_guard;

    std::vector<std::shared_ptr<IOService>> contexts;
    std::vector<std::shared_ptr<work_guard>> works;
    std::vector<std::shared_ptr<std::thread>> threads;
    std::size_t poolSize;
    std::atomic<std::size_t> nextIndex;
};
