/*
 * Drives non-blocking loopback connections from a single thread, with poll() bounded by a
 * deadline. roundTrip() keeps both directions in memory and compares them, while talkThrough()
 * follows a LocalPlan and keeps only counts and a running SHA-256, so large transfers need little
 * memory. A far end's digest can be matched against digestOf(), since both use the same hash and
 * hex form. Each client opens its socket through connectTo() and closes it before returning.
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
#include <memory>
#include <string>
#include <thread>

#include <openssl/evp.h>

namespace client_test {

// The connect itself runs while the socket is still blocking, so callers never see a connection in
// progress. They get a descriptor to close, or -1 when the connect fails.
int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// Never negative, since poll() would take that as waiting without limit. Less than a whole
// millisecond left rounds down to 0, which callers treat as the deadline passed.
int msLeft(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Sending and receiving share one loop: pushing all n bytes first could fill the buffers on both
// sides and stall the echo.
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
        // POLLOUT is asked for only while bytes remain to be sent; an idle writable socket would
        // otherwise wake poll() at once on each turn.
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
        // Hang-up and error also lead to recv(), which tells remaining data, end of stream and
        // failure apart.
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t r = ::recv(fd, &in[got], n - got, 0);
            if (r > 0)
                got += static_cast<size_t>(r);
            else if (r == 0 || errno != EAGAIN)
                failed = true;
        }
    }
    if (resetAtEnd) {
        // Lingering for zero seconds makes close() send a reset instead of a FIN.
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
        // An arriving byte means the connection was used, so it counts as not closed, as does
        // silence until the time-out.
        const ssize_t r = ::recv(fd, &c, 1, 0);
        closed = r == 0 || (r < 0 && errno == ECONNRESET);
    }
    ::close(fd);
    return closed;
}

namespace {

std::string hex(const unsigned char* bytes, unsigned n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        // High half first: 0x3f becomes "3f".
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

}  // namespace

std::string digestOf(const std::string& bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    // EVP_Digest sets n to the length used, 32 bytes for SHA-256, which gives 64 hex digits.
    unsigned n = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
    return hex(md, n);
}

const char* nameOf(LocalEnd::how_t how) {
    switch (how) {
        case LocalEnd::refused:
            return "refused";
        case LocalEnd::eof:
            return "eof";
        case LocalEnd::reset:
            return "reset";
        case LocalEnd::timedOut:
            return "timed out";
        case LocalEnd::otherError:
            return "error";
    }
    return "?";
}

LocalEnd talkThrough(int port, const LocalPlan& plan) {
    LocalEnd end;
    const int fd = connectTo(port);
    // A fresh LocalEnd already says refused, with zero counts and an empty digest.
    if (fd < 0) return end;
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
    const auto deadline = std::chrono::steady_clock::now() + plan.limit;
    std::string chunk(65536, '\0');
    std::string in(65536, '\0');
    // Without a readWhen condition reading starts at once, and the empty function is never called.
    bool reading = !plan.readWhen;
    bool halfClosed = false;
    bool uploadFailed = false;
    bool sawReset = false;
    bool calledMidway = false;
    // The verdict unless a later branch replaces it, so leaving the loop at the deadline needs no
    // assignment.
    end.how = LocalEnd::timedOut;
    for (;;) {
        if (!reading && plan.readWhen()) reading = true;
        // A failed upload also ends the wish to write, so a planned half-close can still follow
        // it.
        const bool wantWrite = end.uploaded < plan.upload && !uploadFailed;
        // Compared with what was really sent: with 100 bytes uploaded and 60 received, the FIN
        // waits for the other 40.
        const bool echoed = !plan.halfCloseOnceEchoed || end.received >= end.uploaded;
        if (!wantWrite && plan.halfCloseAfterUpload && !halfClosed && echoed) {
            ::shutdown(fd, SHUT_WR);
            halfClosed = true;
        }
        // Until reading starts, POLLIN is left out, so incoming bytes stay in the socket buffer
        // and press back on the sender.
        short events = static_cast<short>((reading ? POLLIN : 0) | (wantWrite ? POLLOUT : 0));
        pollfd p{fd, events, 0};
        const int left = msLeft(deadline);
        if (left == 0) break;
        // Not reading yet: look again at the condition every 10 ms.
        const int n = ::poll(&p, 1, reading ? left : std::min(left, 10));
        // After an interrupted poll() revents is still 0, so both branches below are skipped and
        // the loop starts over.
        if (n < 0 && errno != EINTR) {
            end.how = LocalEnd::otherError;
            break;
        }
        if ((p.revents & POLLOUT) && wantWrite) {
            const std::size_t want =
                std::min<std::uint64_t>(chunk.size(), plan.upload - end.uploaded);
            // The pattern is indexed by the position in the whole upload. If send() takes 40000 of
            // 65536 bytes, the next chunk starts again at patternByte(40000).
            for (std::size_t i = 0; i < want; ++i)
                chunk[i] = patternByte(end.uploaded + i, plan.seed);
            const ssize_t w = ::send(fd, chunk.data(), want, MSG_NOSIGNAL);
            if (w > 0) {
                end.uploaded += static_cast<std::uint64_t>(w);
            } else if (errno != EAGAIN) {
                // The far end is gone for our bytes; what it sent may still come. A
                // reset that this send consumed no later read reports.
                uploadFailed = true;
                sawReset = errno == ECONNRESET || errno == EPIPE;
            }
        }
        if (reading && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
            const ssize_t r = ::recv(fd, &in[0], in.size(), 0);
            if (r > 0) {
                EVP_DigestUpdate(md.get(), in.data(), static_cast<std::size_t>(r));
                end.received += static_cast<std::uint64_t>(r);
                if (!calledMidway && plan.midway) {
                    // Set before the call, so the hook runs once. Neither direction moves while it
                    // runs, and its time counts against the limit.
                    calledMidway = true;
                    plan.midway();
                }
                if (plan.readPause.count() > 0) std::this_thread::sleep_for(plan.readPause);
            } else if (r == 0) {
                // An end of stream read after send() met a reset is still reported as the reset.
                end.how = sawReset ? LocalEnd::reset : LocalEnd::eof;
                break;
            } else if (errno == ECONNRESET) {
                end.how = LocalEnd::reset;
                break;
            } else if (errno != EAGAIN && errno != EINTR) {
                end.how = LocalEnd::otherError;
                break;
            }
        }
    }
    // Reached on each way out of the loop, so a time-out or reset also yields the digest of what
    // had arrived; if nothing did, it is the hash of empty input.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_DigestFinal_ex(md.get(), digest, &n);
    end.digest = hex(digest, n);
    ::close(fd);
    return end;
}

}  // namespace client_test
