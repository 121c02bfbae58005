#pragma once

// A blocking loopback TCP client (a "local program", a far end), on plain POSIX
// sockets so that every read is bounded by poll() and every send by a send time-out,
// and a test can never hang on a silent peer.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "wait_until.h"

class TestSocket {
public:
    explicit TestSocket(unsigned short port) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) close();
        int one = 1;
        if (fd >= 0) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        timeval tv{5, 0};
        if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    }
    // Takes over a connected descriptor, such as one a test's listener accepted.
    struct Adopt {};
    TestSocket(int connectedFd, Adopt) : fd(connectedFd) {}
    ~TestSocket() { close(); }
    TestSocket(const TestSocket&) = delete;
    TestSocket& operator=(const TestSocket&) = delete;

    bool connected() const { return fd >= 0; }

    bool send(const std::string& bytes) {
        std::size_t done = 0;
        while (fd >= 0 && done < bytes.size()) {
            const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return done == bytes.size();
    }

    // Up to n bytes: fewer when the peer closes or the time-out passes first.
    std::string read(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::string out;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (fd >= 0 && out.size() < n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) break;
            char buf[65536];
            const std::size_t want = std::min(sizeof(buf), n - out.size());
            const ssize_t got = ::recv(fd, buf, want, 0);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                peerClosed = true;
                endError = got < 0 ? errno : 0;
                break;
            }
            out.append(buf, static_cast<std::size_t>(got));
        }
        return out;
    }

    // True when the peer ends the connection (end of stream or reset) within timeout;
    // bytes that arrive before that are discarded.
    bool waitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (fd >= 0 && !peerClosed && std::chrono::steady_clock::now() < deadline) {
            read(1 << 20, std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now()));
        }
        return peerClosed;
    }

    // Reads until the peer ends the stream, appending to out; true when it did within
    // timeout.
    bool readToEof(std::string& out, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (fd >= 0 && !peerClosed) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            const std::string got = read(1 << 20, left);
            if (got.empty() && !peerClosed) break;
            out += got;
        }
        return peerClosed;
    }

    // Waits until the program at the other end has read everything sent so far: its
    // kernel has acknowledged every byte and its socket holds none of them unread.
    // Lets a test hand a peer a record in pieces that it reads one by one.
    bool waitPeerRead(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
        return waitUntil(
            [&] {
                int unacknowledged = 0;
                if (fd < 0 || ::ioctl(fd, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged != 0)
                    return false;
                return peerUnread() == 0;
            },
            timeout);
    }

    // Bytes that the peer's socket (on this host) has received and its program not yet
    // read; -1 when the kernel does not say. Asked of sock_diag for exactly this
    // connection: /proc/net/tcp lists every socket of the host and can take long.
    long peerUnread() const {
        sockaddr_in self{};
        sockaddr_in peer{};
        socklen_t selfLen = sizeof(self);
        socklen_t peerLen = sizeof(peer);
        if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &selfLen) != 0 ||
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) {
            return -1;
        }
        const int diag = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        if (diag < 0) return -1;
        timeval tv{1, 0};
        ::setsockopt(diag, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        struct {
            nlmsghdr header;
            inet_diag_req_v2 request;
        } ask{};
        ask.header.nlmsg_len = sizeof(ask);
        ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        ask.header.nlmsg_flags = NLM_F_REQUEST;
        ask.request.sdiag_family = AF_INET;
        ask.request.sdiag_protocol = IPPROTO_TCP;
        ask.request.idiag_states = ~0u;
        // The peer's socket: its source is our destination and the other way round.
        ask.request.id.idiag_sport = peer.sin_port;
        ask.request.id.idiag_dport = self.sin_port;
        ask.request.id.idiag_src[0] = peer.sin_addr.s_addr;
        ask.request.id.idiag_dst[0] = self.sin_addr.s_addr;
        ask.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
        ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        long unread = -1;
        if (::sendto(diag, &ask, sizeof(ask), 0, reinterpret_cast<sockaddr*>(&kernel),
                     sizeof(kernel)) == static_cast<ssize_t>(sizeof(ask))) {
            alignas(nlmsghdr) char answer[8192];
            const ssize_t n = ::recv(diag, answer, sizeof(answer), 0);
            const nlmsghdr* header = reinterpret_cast<const nlmsghdr*>(answer);
            if (n > 0 && NLMSG_OK(header, static_cast<unsigned>(n)) &&
                header->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
                unread = static_cast<const inet_diag_msg*>(NLMSG_DATA(header))->idiag_rqueue;
            }
        }
        ::close(diag);
        return unread;
    }

    // True once a read found the stream ended (end of stream or reset).
    bool closed() const { return peerClosed; }
    // How the peer ended the connection: 0 for end of stream, else the errno of the
    // failed read (ECONNRESET for a reset).
    int closeError() const { return endError; }
    int native() const { return fd; }

    // Ends the sending side only.
    void shutdownSend() {
        if (fd >= 0) ::shutdown(fd, SHUT_WR);
    }

    // Closes with a reset instead of an orderly end of stream.
    void abort() {
        linger lg{1, 0};
        if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
        close();
    }

    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

private:
    int fd = -1;
    bool peerClosed = false;
    int endError = 0;
};
