#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_allocator.hpp>

// One small block of memory that Asio reuses for the operation of a handler bound to
// it, so that a steady stream of reads and writes allocates nothing. A relay
// connection has at most one operation of its pump in flight at a time (a read on
// its own socket or a write into its partner's), so one block per connection holds
// every pump operation; anything larger, or a second operation while the block is
// taken, falls back to the heap.
//
// Threading: the block is handed out and given back on the threads that start and
// complete the operation; Asio orders those steps (the block is freed before the
// handler is called), so a plain flag is enough.
class handler_memory {
public:
    handler_memory() : in_use_(false) {}
    handler_memory(const handler_memory&) = delete;
    handler_memory& operator=(const handler_memory&) = delete;

    void* allocate(std::size_t size) {
        if (!in_use_ && size <= sizeof(storage_)) {
            in_use_ = true;
            return &storage_;
        }
        return ::operator new(size);
    }

    void deallocate(void* pointer) {
        if (pointer == &storage_) {
            in_use_ = false;
        } else {
            ::operator delete(pointer);
        }
    }

private:
    typename std::aligned_storage<1024>::type storage_;
    bool in_use_;
};

// The minimal allocator Asio asks a handler for.
template <class T>
class handler_allocator {
public:
    typedef T value_type;

    explicit handler_allocator(handler_memory& mem) : memory_(mem) {}
    template <class U>
    handler_allocator(const handler_allocator<U>& other) noexcept : memory_(other.memory_) {}

    bool operator==(const handler_allocator& other) const noexcept {
        return &memory_ == &other.memory_;
    }
    bool operator!=(const handler_allocator& other) const noexcept {
        return &memory_ != &other.memory_;
    }

    T* allocate(std::size_t n) const { return static_cast<T*>(memory_.allocate(sizeof(T) * n)); }
    void deallocate(T* p, std::size_t /*n*/) const { return memory_.deallocate(p); }

private:
    template <class>
    friend class handler_allocator;
    handler_memory& memory_;
};

// A handler that carries a handler_allocator; Asio finds it through get_allocator().
template <class Handler>
class custom_alloc_handler {
public:
    typedef handler_allocator<Handler> allocator_type;

    custom_alloc_handler(handler_memory& m, Handler h) : memory_(m), handler_(std::move(h)) {}

    allocator_type get_allocator() const noexcept { return allocator_type(memory_); }

    template <class... Args>
    void operator()(Args&&... args) {
        handler_(std::forward<Args>(args)...);
    }

private:
    handler_memory& memory_;
    Handler handler_;
};

template <class Handler>
inline custom_alloc_handler<Handler> make_custom_alloc_handler(handler_memory& m, Handler h) {
    return custom_alloc_handler<Handler>(m, std::move(h));
}
