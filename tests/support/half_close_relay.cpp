#include "half_close_relay.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "relay_peer.h"
#include "wait_until.h"

namespace {

const std::size_t kRecord = devkit::relay_peer::kRecordSize;

// One connection's bytes, plain or TLS, on a blocking socket.
class tls_link {
public:
    tls_link(int fd_, SSL_CTX* ctx) : fd(fd_), ssl(ctx ? SSL_new(ctx) : nullptr) {
        if (ssl) SSL_set_fd(ssl, fd);
    }
    ~tls_link() {
        if (ssl) SSL_free(ssl);
    }
    bool handshake() { return !ssl || SSL_accept(ssl) == 1; }
    // > 0 bytes; 0 the peer's clean end; < 0 an error, with its text in why.
    long read(char* into, std::size_t n, std::string& why) {
        if (!ssl) {
            const ssize_t r = ::recv(fd, into, n, 0);
            if (r < 0) why = "error";
            return r;
        }
        const int r = SSL_read(ssl, into, static_cast<int>(n));
        if (r > 0) return r;
        const int e = SSL_get_error(ssl, r);
        if (e == SSL_ERROR_ZERO_RETURN) return 0;
        // Closed without close_notify: OpenSSL 3 reports an unexpected EOF.
        const unsigned long code = ERR_peek_last_error();
        why = (e == SSL_ERROR_SYSCALL && code == 0) ||
                      ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING
                  ? "truncated"
                  : "error";
        ERR_clear_error();
        return -1;
    }
    bool write(const char* from, std::size_t n) {
        while (n > 0) {
            const long w =
                ssl ? SSL_write(ssl, from, static_cast<int>(n)) : ::send(fd, from, n, MSG_NOSIGNAL);
            if (w <= 0) return false;
            from += w;
            n -= static_cast<std::size_t>(w);
        }
        return true;
    }
    // Our end of the stream; the other direction stays open.
    void endOurSide() {
        if (ssl) {
            SSL_shutdown(ssl);
        } else {
            ::shutdown(fd, SHUT_WR);
        }
    }

private:
    int fd;
    SSL* ssl;
};

}  // namespace

half_close_relay::half_close_relay(std::uint64_t n, std::shared_ptr<boost::asio::ssl::context> tls_)
    : total(n), tls(std::move(tls_)),
      server("half_close_relay", [this](int fd) { return accepted(fd); }) {}

half_close_relay::~half_close_relay() { server.stop(); }

std::size_t half_close_relay::connectionCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return conns.size();
}

bool half_close_relay::waitEnded(std::size_t index, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(
        lock, timeout, [&] { return index < conns.size() && !conns[index].client_end.empty(); });
}

half_close_relay::conn half_close_relay::info(std::size_t index) {
    std::lock_guard<std::mutex> lock(mutex);
    return index < conns.size() ? conns[index] : conn();
}

ThreadedServer::Work half_close_relay::accepted(int fd) {
    // On the accepting thread, so the connections are numbered in the order they came.
    std::lock_guard<std::mutex> lock(mutex);
    conns.emplace_back();
    const std::size_t index = conns.size() - 1;
    const bool echoing = echo;
    const bool resetting = abortive;
    return [this, fd, index, echoing, resetting] { serve(fd, index, echoing, resetting); };
}

void half_close_relay::ended(std::size_t index, const std::string& how) {
    std::lock_guard<std::mutex> lock(mutex);
    if (conns[index].client_end.empty()) conns[index].client_end = how;
    changed.notify_all();
}

void half_close_relay::serve(int fd, std::size_t index, bool echoing, bool resetting) {
    {
        tls_link l(fd, tls ? tls->native_handle() : nullptr);
        std::string chunk(65536, '\0');
        std::string why;
        std::size_t recordLeft = kRecord;
        bool ok = l.handshake();
        while (ok && recordLeft > 0) {
            const long r = l.read(&chunk[0], recordLeft, why);
            ok = r > 0;
            if (ok) recordLeft -= static_cast<std::size_t>(r);
        }
        ok = ok && l.write(devkit::relay_peer::answer('b', "H").data(), kRecord);
        for (std::uint64_t done = 0; ok && !echoing && done < total;) {
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), total - done));
            for (std::size_t i = 0; i < n; ++i)
                chunk[i] = devkit::relay_peer::pattern_byte(done + i);
            ok = l.write(chunk.data(), n);
            done += n;
        }
        if (ok && !echoing && resetting) {
            l.endOurSide();
            const bool due = waitUntil(
                [&] {
                    int queued = 0, unread = 0;
                    return ::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued == 0 &&
                           ::ioctl(fd, FIONREAD, &unread) == 0 && unread > 0;
                },
                std::chrono::seconds(10));
            ended(index, due ? "reset by us" : "reset by us before the client took it all");
            ok = false;
        } else if (ok && !echoing) {
            l.endOurSide();
            // Busy elsewhere for a moment, as a server is that has answered: what the
            // client still sends waits in its queue meanwhile.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::string how = ok ? "" : "setup failed";
        while (ok) {
            const long r = l.read(&chunk[0], chunk.size(), why);
            if (r <= 0) {
                how = r == 0 ? "eof" : why;
                // Echo mode ends as the client did.
                if (echoing && r == 0) l.endOurSide();
                break;
            }
            {
                std::lock_guard<std::mutex> lock(mutex);
                conns[index].received += static_cast<std::uint64_t>(r);
            }
            if (echoing && !l.write(chunk.data(), static_cast<std::size_t>(r))) {
                how = "error";
                break;
            }
        }
        ended(index, how);
    }
}
