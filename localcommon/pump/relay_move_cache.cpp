#include "pump/relay_move_cache.h"

#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace {

std::atomic<std::size_t> g_buffers{0};
std::atomic<std::size_t> g_pipes{0};
std::atomic<std::uint64_t> g_bufferTakes{0};
std::atomic<std::uint64_t> g_pipeTakes{0};

// One thread's stock. Plain arrays: taking and giving back allocate nothing.
struct Stock {
    io_buffer* buffers[relay_move_cache::kKeep] = {};
    std::size_t bufferCount = 0;
    int pipes[relay_move_cache::kKeep][2] = {};
    std::size_t pipeCount = 0;

    ~Stock();
};

// Set when the thread's stock is destroyed (thread exit): whatever is given back on
// the thread after that is freed. A trivial type, so it outlives the stock.
thread_local bool t_stockGone = false;
thread_local Stock t_stock;

Stock* stock() { return t_stockGone ? nullptr : &t_stock; }

void closePipe(const int fds[2]) {
    ::close(fds[0]);
    if (fds[1] >= 0) ::close(fds[1]);
    g_pipes.fetch_sub(1, std::memory_order_relaxed);
}

void deleteBuffer(io_buffer* b) {
    delete b;
    g_buffers.fetch_sub(1, std::memory_order_relaxed);
}

Stock::~Stock() {
    t_stockGone = true;
    for (std::size_t i = 0; i < bufferCount; ++i) deleteBuffer(buffers[i]);
    for (std::size_t i = 0; i < pipeCount; ++i) closePipe(pipes[i]);
}

}  // namespace

constexpr std::size_t relay_move_cache::kMoveSize;
constexpr std::size_t relay_move_cache::kSpliceMoveSize;
constexpr int relay_move_cache::kPipeSize;
constexpr std::size_t relay_move_cache::kKeep;

void relay_move_cache::buffer_return::operator()(io_buffer* b) const noexcept {
    Stock* s = stock();
    if (s && s->bufferCount < kKeep) {
        b->clear();
        s->buffers[s->bufferCount++] = b;
        return;
    }
    deleteBuffer(b);
}

relay_move_cache::buffer_ptr relay_move_cache::takeBuffer() {
    g_bufferTakes.fetch_add(1, std::memory_order_relaxed);
    Stock* s = stock();
    if (s && s->bufferCount > 0) return buffer_ptr(s->buffers[--s->bufferCount]);
    buffer_ptr b(new io_buffer(kMoveSize));
    g_buffers.fetch_add(1, std::memory_order_relaxed);
    return b;
}

bool relay_move_cache::takePipe(pipe& p, boost::system::error_code& ec) {
    p.release();
    ec.clear();
    g_pipeTakes.fetch_add(1, std::memory_order_relaxed);
    Stock* s = stock();
    if (s && s->pipeCount > 0) {
        --s->pipeCount;
        p.fds[0] = s->pipes[s->pipeCount][0];
        p.fds[1] = s->pipes[s->pipeCount][1];
        return true;
    }
    if (::pipe2(p.fds, O_NONBLOCK | O_CLOEXEC) != 0) {
        ec.assign(errno, boost::system::system_category());
        p.fds[0] = p.fds[1] = -1;
        return false;
    }
    // Once per pipe: kept pipes keep their capacity.
    (void)::fcntl(p.fds[0], F_SETPIPE_SZ, kPipeSize);
    g_pipes.fetch_add(1, std::memory_order_relaxed);
    return true;
}

relay_move_cache::figures relay_move_cache::counts() {
    return figures{g_buffers.load(std::memory_order_relaxed),
                   g_pipes.load(std::memory_order_relaxed),
                   g_bufferTakes.load(std::memory_order_relaxed),
                   g_pipeTakes.load(std::memory_order_relaxed)};
}

// ---- pipe ------------------------------------------------------------------------

relay_move_cache::pipe::pipe(pipe&& other) noexcept : held(other.held) {
    fds[0] = other.fds[0];
    fds[1] = other.fds[1];
    other.fds[0] = other.fds[1] = -1;
    other.held = 0;
}

relay_move_cache::pipe& relay_move_cache::pipe::operator=(pipe&& other) noexcept {
    if (this != &other) {
        release();
        fds[0] = other.fds[0];
        fds[1] = other.fds[1];
        held = other.held;
        other.fds[0] = other.fds[1] = -1;
        other.held = 0;
    }
    return *this;
}

void relay_move_cache::pipe::release() noexcept {
    if (fds[0] < 0) return;
    Stock* s = stock();
    // A pipe without its write end (adopted from another instance) is never kept.
    if (held == 0 && fds[1] >= 0 && s && s->pipeCount < kKeep) {
        s->pipes[s->pipeCount][0] = fds[0];
        s->pipes[s->pipeCount][1] = fds[1];
        ++s->pipeCount;
    } else {
        closePipe(fds);
    }
    fds[0] = fds[1] = -1;
    held = 0;
}

int relay_move_cache::pipe::detachReadEnd() noexcept {
    const int readEnd = fds[0];
    if (readEnd >= 0) g_pipes.fetch_sub(1, std::memory_order_relaxed);
    if (fds[1] >= 0) ::close(fds[1]);
    fds[0] = fds[1] = -1;
    held = 0;
    return readEnd;
}

void relay_move_cache::adoptPipe(pipe& p, int readEnd, std::size_t held) {
    p.release();
    p.fds[0] = readEnd;
    p.fds[1] = -1;
    g_pipes.fetch_add(1, std::memory_order_relaxed);
    p.held = held;
}
