#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

// Small blocks of memory that Asio reuses for the operations of the handlers bound to
// them, so that a steady stream of reads and writes allocates nothing.
//
// A relay connection has one pump operation in flight at a time (a read on its own
// socket or a write into its partner's). Its completion is handed to the tunnel's
// strand, which takes a second block for the strand's queue entry and, when the
// strand was idle, one for the strand's run on the other context; so three blocks
// cover the steady state. Anything larger, or more at once, falls back to the heap.
//
// Threading: blocks are taken and given back on the threads of both contexts of a
// tunnel, at times only the strand's bookkeeping orders, so each block's flag is
// atomic. The memory is shared: the strand's run may outlive the connection it was
// started for, and holds the memory through its allocator.
class handler_memory {
public:
    handler_memory() = default;
    handler_memory(const handler_memory&) = delete;
    handler_memory& operator=(const handler_memory&) = delete;

    void* allocate(std::size_t size) {
        if (size <= kBlockSize) {
            for (Block& b : blocks_) {
                if (!b.in_use.exchange(true, std::memory_order_acquire)) return &b.storage;
            }
        }
        return ::operator new(size);
    }

    void deallocate(void* pointer) {
        for (Block& b : blocks_) {
            if (pointer == &b.storage) {
                b.in_use.store(false, std::memory_order_release);
                return;
            }
        }
        ::operator delete(pointer);
    }

private:
    static constexpr std::size_t kBlockSize = 512;
    struct Block {
        typename std::aligned_storage<kBlockSize>::type storage;
        std::atomic<bool> in_use{false};
    };
    Block blocks_[3];
};

// The minimal allocator Asio asks a handler for; it keeps its memory alive.
template <class T>
class handler_allocator {
public:
    typedef T value_type;

    explicit handler_allocator(std::shared_ptr<handler_memory> mem) : memory_(std::move(mem)) {}
    template <class U>
    handler_allocator(const handler_allocator<U>& other) noexcept : memory_(other.memory_) {}

    bool operator==(const handler_allocator& other) const noexcept {
        return memory_ == other.memory_;
    }
    bool operator!=(const handler_allocator& other) const noexcept {
        return memory_ != other.memory_;
    }

    T* allocate(std::size_t n) const {
        return static_cast<T*>(memory_->allocate(sizeof(T) * n));
    }
    void deallocate(T* p, std::size_t /*n*/) const { memory_->deallocate(p); }

private:
    template <class>
    friend class handler_allocator;
    std::shared_ptr<handler_memory> memory_;
};

// A handler that carries a handler_allocator; Asio finds it through get_allocator().
template <class Handler>
class custom_alloc_handler {
public:
    typedef handler_allocator<Handler> allocator_type;

    custom_alloc_handler(const std::shared_ptr<handler_memory>& m, Handler h)
        : memory_(m), handler_(std::move(h)) {}

    allocator_type get_allocator() const noexcept { return allocator_type(memory_); }

    template <class... Args>
    void operator()(Args&&... args) {
        handler_(std::forward<Args>(args)...);
    }

private:
    std::shared_ptr<handler_memory> memory_;
    Handler handler_;
};

template <class Handler>
inline custom_alloc_handler<Handler> make_custom_alloc_handler(
    const std::shared_ptr<handler_memory>& m, Handler h) {
    return custom_alloc_handler<Handler>(m, std::move(h));
}
