#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

// An append-only list shared between an I/O thread that records what happened and a
// test thread that waits, with a bounded wait, until the record satisfies a condition.
//
// Threading: any thread; `mutex` guards `items`.
template <class T>
class SyncList {
public:
    void push(T item) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            items.push_back(std::move(item));
        }
        changed.notify_all();
    }

    std::vector<T> snapshot() const {
        std::lock_guard<std::mutex> lock(mutex);
        return items;
    }

    std::size_t size() const {
        std::lock_guard<std::mutex> lock(mutex);
        return items.size();
    }

    void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        items.clear();
    }

    // Waits until pred(items) holds or timeout passes; returns the last outcome of pred.
    template <class Pred>
    bool waitUntil(Pred pred, std::chrono::milliseconds timeout) const {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return pred(items); });
    }

    // Waits until at least n items were recorded.
    bool waitForCount(std::size_t n, std::chrono::milliseconds timeout) const {
        return waitUntil([n](const std::vector<T>& v) { return v.size() >= n; }, timeout);
    }

private:
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<T> items;
};
