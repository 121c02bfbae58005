#include "splice_pump.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace asio = boost::asio;

namespace {

// Empty pipes of the thread that are not moving bytes right now. A direction takes
// one only while it moves bytes, so a thousand idle tunnels hold a handful of pipes
// and their descriptors; the bound keeps a burst from parking pipes for good.
struct pipe_cache {
    static constexpr std::size_t kMaxKept = 64;
    std::vector<std::pair<int, int>> kept;

    ~pipe_cache() {
        for (const auto& p : kept) {
            ::close(p.first);
            ::close(p.second);
        }
    }

    bool take(int& readEnd, int& writeEnd) {
        if (!kept.empty()) {
            readEnd = kept.back().first;
            writeEnd = kept.back().second;
            kept.pop_back();
            return true;
        }
        int fds[2];
        if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
        // A larger pipe halves the system calls per byte; where the limit refuses it,
        // the default size only costs more calls.
        ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(splice_pump::kMove));
        readEnd = fds[0];
        writeEnd = fds[1];
        return true;
    }

    void give(int readEnd, int writeEnd) {
        if (kept.size() < kMaxKept) {
            kept.emplace_back(readEnd, writeEnd);
            return;
        }
        ::close(readEnd);
        ::close(writeEnd);
    }
};

thread_local pipe_cache pipes;

}  // namespace

splice_pump::splice_pump(asio::ip::tcp::socket socket0, asio::ip::tcp::socket socket1,
                         DoneFunc done_)
    : sockets{std::move(socket0), std::move(socket1)}, done(std::move(done_)), isStopped(false) {}

splice_pump::~splice_pump() {
    // Possibly on another thread than the pump's (a context torn down with the pump
    // in a pending handler): close instead of touching that thread's cache.
    for (direction& d : dirs) {
        if (d.pipeRead >= 0) ::close(d.pipeRead);
        if (d.pipeWrite >= 0) ::close(d.pipeWrite);
    }
}

void splice_pump::start() {
    boost::system::error_code ec;
    for (auto& s : sockets) {
        s.set_option(asio::ip::tcp::no_delay(true), ec);
        if (!ec) s.native_non_blocking(true, ec);
        if (ec) {
            stop(std::string("socket set-up failed: ") + ec.message());
            return;
        }
    }
    // Try at once rather than wait: the reactor reports readiness by edges, and bytes
    // that arrived before this pump existed raised their edge already.
    move(0);
    if (!isStopped) move(1);
}

void splice_pump::stop(const std::string& why) {
    if (isStopped) return;
    isStopped = true;
    boost::system::error_code ignored;
    for (auto& s : sockets) s.close(ignored);
    for (direction& d : dirs) releasePipe(d);
    DoneFunc report;
    report.swap(done);
    if (report) report(why, totals{dirs[0].total, dirs[1].total});
}

void splice_pump::do_wait_read(int from) {
    sockets[from].async_wait(
        asio::ip::tcp::socket::wait_read,
        [self = shared_from_this(), from](const boost::system::error_code& ec) {
            self->on_ready(from, ec);
        });
}

void splice_pump::do_wait_write(int from) {
    sockets[1 - from].async_wait(
        asio::ip::tcp::socket::wait_write,
        [self = shared_from_this(), from](const boost::system::error_code& ec) {
            self->on_ready(from, ec);
        });
}

void splice_pump::on_ready(int from, const boost::system::error_code& ec) {
    if (isStopped || ec == asio::error::operation_aborted) return;
    if (ec) {
        fail(from, "wait", ec.value());
        return;
    }
    move(from);
}

void splice_pump::move(int from) {
    direction& d = dirs[from];
    const int source = sockets[from].native_handle();
    const int sink = sockets[1 - from].native_handle();
    const unsigned flags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
    for (int moves = 0; moves < kMovesPerTurn;) {
        if (d.inPipe > 0) {
            const ssize_t n = ::splice(d.pipeRead, nullptr, sink, nullptr, d.inPipe, flags);
            if (n > 0) {
                d.inPipe -= static_cast<std::size_t>(n);
                ++moves;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) {
                do_wait_write(from);
                return;
            }
            fail(from, "write", n < 0 ? errno : EPIPE);
            return;
        }
        if (d.sourceEnded) {
            releasePipe(d);
            d.ended = true;
            ::shutdown(sink, SHUT_WR);
            if (dirs[1 - from].ended) stop("closed");
            return;
        }
        if (d.pipeRead < 0 && !pipes.take(d.pipeRead, d.pipeWrite)) {
            fail(from, "pipe", errno);
            return;
        }
        // The pipe is empty here, so EAGAIN can only mean an empty socket.
        const ssize_t n = ::splice(source, nullptr, d.pipeWrite, nullptr, kMove, flags);
        if (n > 0) {
            d.inPipe = static_cast<std::size_t>(n);
            d.total += static_cast<std::uint64_t>(n);
            ++moves;
            continue;
        }
        if (n == 0) {
            d.sourceEnded = true;
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
            releasePipe(d);
            do_wait_read(from);
            return;
        }
        fail(from, "read", errno);
        return;
    }
    // Turn over with bytes still coming: other tunnels of this thread go first.
    asio::post(sockets[from].get_executor(), [self = shared_from_this(), from] {
        if (!self->isStopped) self->move(from);
    });
}

void splice_pump::fail(int from, const char* what, int err) {
    stop(std::string(what) + " failed from side " + std::to_string(from) + ": " +
         std::strerror(err));
}

void splice_pump::releasePipe(direction& d) {
    if (d.pipeRead < 0) return;
    if (d.inPipe == 0) {
        pipes.give(d.pipeRead, d.pipeWrite);
    } else {
        ::close(d.pipeRead);
        ::close(d.pipeWrite);
        d.inPipe = 0;
    }
    d.pipeRead = -1;
    d.pipeWrite = -1;
}
