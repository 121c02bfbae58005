/*
 * Sends a seeded byte pattern over one connection and compares what returns with the same pattern,
 * position by position. One thread polls, sends and receives, while other threads follow it
 * through atomics and read the failure text under a mutex. The first failure ends the loop;
 * otherwise it runs until stop().
 */
#include "echo_stream.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tunnel_traffic.h"
#include "wait_until.h"

namespace client_test {

EchoStream::EchoStream(int port, unsigned seed, size_t rate, size_t window)
    : fd(connectTo(port)), seed(seed), rate(rate), window(window) {
    if (fd < 0) failure = "connect failed";
    thread = std::thread([this] { run(); });
}

EchoStream::~EchoStream() { stop(); }

// Joining comes before closing, so the loop cannot use a closed descriptor. Afterwards fd is -1
// and the thread is not joinable, so the destructor may call this again.
void EchoStream::stop() {
    done = true;
    if (thread.joinable()) thread.join();
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// A failure ends the wait early and gives false, even when n bytes had already been checked.
bool EchoStream::waitChecked(uint64_t n, std::chrono::milliseconds timeout) const {
    return waitUntil([&] { return got.load() >= n || failed(); }, timeout) && !failed();
}

std::string EchoStream::why() const {
    std::lock_guard<std::mutex> lock(whyMutex);
    return failure;
}

void EchoStream::fail(const std::string& what) {
    std::lock_guard<std::mutex> lock(whyMutex);
    failure = what + " after " + std::to_string(got.load()) + " bytes";
    broken = true;
}

void EchoStream::run() {
    if (fd < 0) {
        broken = true;
        return;
    }
    const auto began = std::chrono::steady_clock::now();
    uint64_t sent = 0;
    char out[16384];
    char in[16384];
    while (!done) {
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        // The rate budget starts one buffer ahead, so the first write need not wait. At the
        // default rate it is 1048576 + 16384 = 1064960 bytes after half a second.
        const bool mayWrite = sent - got.load() < window && sent < seconds * rate + 16384;
        // POLLOUT is requested only when a write is allowed, since a writable socket would
        // otherwise wake poll at once and spin the loop. The 20 ms limit lets done and the budget
        // be looked at again.
        pollfd p{fd, static_cast<short>(POLLIN | (mayWrite ? POLLOUT : 0)), 0};
        if (::poll(&p, 1, 20) < 0 && errno != EINTR) return fail("poll failed");
        if ((p.revents & POLLOUT) && mayWrite) {
            // Indexing by the total sent means that after a short send the unsent tail is
            // generated again at its right positions.
            for (size_t i = 0; i < sizeof(out); ++i) out[i] = patternByte(sent + i, seed);
            const ssize_t w = ::send(fd, out, sizeof(out), MSG_NOSIGNAL);
            if (w > 0)
                sent += static_cast<uint64_t>(w);
            else if (errno != EAGAIN)
                return fail(std::string("send: ") + std::strerror(errno));
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t r = ::recv(fd, in, sizeof(in), 0);
            if (r == 0) return fail("closed by the client");
            if (r < 0 && errno != EAGAIN) return fail(std::string("recv: ") + std::strerror(errno));
            for (ssize_t i = 0; i < r; ++i) {
                if (in[i] != patternByte(got.load() + static_cast<uint64_t>(i), seed)) {
                    return fail("byte " + std::to_string(got.load() + static_cast<uint64_t>(i)) +
                                " changed");
                }
            }
            if (r > 0) got += static_cast<uint64_t>(r);
        }
    }
}

}  // namespace client_test
