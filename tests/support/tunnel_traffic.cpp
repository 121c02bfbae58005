/*
 * Drives a loopback port from the client side and reports whether it echoes a byte pattern or
 * drops the connection. Both checks get their socket from connectTo and wait in poll, so once
 * connected a silent peer costs at most 30 or 10 seconds.
 */
#include "tunnel_traffic.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>

namespace client_test {

int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // The socket is still blocking here, so connect has finished or failed when it returns.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

int msLeft(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Never negative, since poll would take that as no time limit; a remainder below 1 ms also
    // counts as 0.
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

bool roundTrip(int port, size_t n, unsigned seed, bool resetAtEnd) {
    const int fd = connectTo(port);
    if (fd < 0) return false;
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i) out[i] = patternByte(i, seed);
    std::string in(n, '\0');
    size_t sent = 0, got = 0;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    bool failed = false;
    while (got < n && !failed) {
        // POLLOUT is asked for only while bytes remain; afterwards a writable socket would wake
        // poll at once and spin the loop.
        pollfd p{fd, static_cast<short>(POLLIN | (sent < n ? POLLOUT : 0)), 0};
        const int left = msLeft(deadline);
        if (left == 0 || ::poll(&p, 1, left) <= 0) break;
        if ((p.revents & POLLOUT) && sent < n) {
            const ssize_t w =
                ::send(fd, out.data() + sent, std::min<size_t>(n - sent, 65536), MSG_NOSIGNAL);
            if (w > 0)
                sent += static_cast<size_t>(w);
            else if (errno != EAGAIN)
                failed = true;
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            // Reading between sends keeps the echo from filling the buffers in both directions and
            // stalling the transfer. An end of stream before n bytes counts as failure.
            const ssize_t r = ::recv(fd, &in[got], n - got, 0);
            if (r > 0)
                got += static_cast<size_t>(r);
            else if (r == 0 || errno != EAGAIN)
                failed = true;
        }
    }
    if (resetAtEnd) {
        // Linger on with zero seconds makes close send a reset.
        const linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    }
    ::close(fd);
    return got == n && in == out;
}

bool closedByClient(int port) {
    const int fd = connectTo(port);
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    bool closed = false;
    if (::poll(&p, 1, 10000) > 0) {
        char c;
        const ssize_t r = ::recv(fd, &c, 1, 0);
        // A received byte or a time-out leaves this false.
        closed = r == 0 || (r < 0 && errno == ECONNRESET);
    }
    ::close(fd);
    return closed;
}

}  // namespace client_test
