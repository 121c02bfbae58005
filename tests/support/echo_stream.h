#pragma once

// A long-running stream of checked bytes through a mapped port.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace client_test {

// One local connection through a mapped port to an echoing target that keeps sending
// a pattern and checks every byte that comes back, on a thread of its own, until
// stopped. At most `window` bytes are in flight, at most `rate` bytes a second.
class EchoStream {
public:
    EchoStream(int port, unsigned seed, size_t rate = 2u << 20, size_t window = 256u << 10);
    ~EchoStream();

    EchoStream(const EchoStream&) = delete;
    EchoStream& operator=(const EchoStream&) = delete;

    void stop();
    uint64_t checked() const { return got.load(); }
    bool waitChecked(uint64_t n,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    bool failed() const { return broken.load(); }
    std::string why() const;

private:
    void fail(const std::string& what);
    void run();

    int fd;
    const unsigned seed;
    const size_t rate;
    const size_t window;
    std::atomic<bool> done{false};
    std::atomic<bool> broken{false};
    std::atomic<uint64_t> got{0};
    mutable std::mutex whyMutex;
    std::string failure;  // guarded by whyMutex
    std::thread thread;
};

}  // namespace client_test
