#include "net/io_service_pool.h"

IOServicePool::IOServicePool(std::size_t size) : poolSize(size == 0 ? 1 : size), nextIndex(0) {
    for (std::size_t i = 0; i < poolSize; ++i) contexts.push_back(std::make_shared<IOService>(1));
}

IOServicePool::~IOServicePool() {
    stop();
    threads.clear();
    works.clear();
    contexts.clear();
}

int IOServicePool::open() {
    if (!threads.empty()) return 0;
    for (auto& ctx : contexts) {
        works.push_back(std::make_shared<work_guard>(ctx->get_executor()));
        std::shared_ptr<IOService> c = ctx;
        threads.push_back(std::make_shared<std::thread>([c] { c->run(); }));
    }
    return 0;
}

IOService& IOServicePool::getIOService() { return at(nextPosition()); }

std::size_t IOServicePool::nextPosition() {
    return nextIndex.fetch_add(1, std::memory_order_relaxed) % poolSize;
}

void IOServicePool::stop() {
    for (auto& w : works) w->reset();
    works.clear();
    for (auto& ctx : contexts) ctx->stop();
    // A context must not be destroyed while its thread may still be in run().
    // stop() called from one of the pool's own threads cannot join that thread.
    for (auto& t : threads) {
        if (!t->joinable()) continue;
        if (t->get_id() == std::this_thread::get_id()) {
            t->detach();
        } else {
            t->join();
        }
    }
    threads.clear();
}
