#include "log/terminal_writer.h"

#include <cerrno>

#include <signal.h>
#include <unistd.h>

#include "log/loghelper.h"

namespace {

// Room for many screens of status texts; a terminal that is paused for longer loses
// the newest ones, not the process's memory. One text may be larger (a pushed
// message of up to 4 MiB): it is taken when no other text waits.
const std::size_t kMaxQueuedBytes = 1 << 20;

}  // namespace

terminal_writer& terminal_writer::instance() {
    static terminal_writer* const writer = new terminal_writer(STDOUT_FILENO, kMaxQueuedBytes);
    return *writer;
}

terminal_writer& terminal_writer::errors() {
    static terminal_writer* const writer =
        new terminal_writer(STDERR_FILENO, kMaxQueuedBytes, false);
    return *writer;
}

terminal_writer::terminal_writer(int fd_, std::size_t maxQueuedBytes_, bool logDrops_)
    : fd(fd_), maxQueuedBytes(maxQueuedBytes_), logDrops(logDrops_) {
    // The new thread inherits this mask; the caller's own is put back at once.
    sigset_t all, previous;
    sigfillset(&all);
    for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigdelset(&all, fault);
    ::pthread_sigmask(SIG_BLOCK, &all, &previous);
    thread = std::thread(&terminal_writer::drain, this);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

terminal_writer::~terminal_writer() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    wake.notify_all();
    thread.join();
}

void terminal_writer::write(std::string text) {
    if (text.empty()) return;
    bool firstDrop = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The bound is on what piles up behind a slow reader, not on one text: a text
        // that finds no other waiting goes out whatever its size.
        if (!queue.empty() && queuedBytes + text.size() > maxQueuedBytes) {
            ++dropCount;
            ++droppedInStretch;
            firstDrop = !dropping && logDrops;
            dropping = true;
        } else {
            queuedBytes += text.size();
            queue.push_back(std::move(text));
        }
    }
    if (firstDrop) {
        LOG_STMT(Warn, "") << "terminal|" << loghelper::kv("msg", "standard output is not read, texts dropped");
        return;
    }
    wake.notify_one();
}

bool terminal_writer::flush(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    return drained.wait_for(lock, timeout, [this] { return queue.empty() && !busy; });
}

std::uint64_t terminal_writer::dropped() const {
    std::lock_guard<std::mutex> lock(mutex);
    return dropCount;
}

void terminal_writer::drain() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        wake.wait(lock, [this] { return stopping || !queue.empty(); });
        if (queue.empty()) return;  // stopping, and everything is written
        std::string text = std::move(queue.front());
        queue.pop_front();
        busy = true;
        lock.unlock();
        writeAll(text);
        lock.lock();
        busy = false;
        queuedBytes -= text.size();
        if (queue.empty()) {
            const bool caughtUp = dropping && logDrops;
            const std::uint64_t lost = droppedInStretch;
            dropping = false;
            droppedInStretch = 0;
            if (caughtUp) {
                lock.unlock();
                LOG_STMT(Warn, "") << "terminal|" << loghelper::kv("dropped", lost)
                                   << loghelper::kv("msg", "standard output is read again");
                lock.lock();
            }
            drained.notify_all();
        }
    }
}

bool terminal_writer::writeAll(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;  // closed or failing: what is left cannot be shown
        done += static_cast<std::size_t>(n);
    }
    return true;
}
