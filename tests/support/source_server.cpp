#include "source_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "relay_peer.h"

source_server::source_server(std::uint64_t n) : total(n), listener(-1), boundPort(0) {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listener, 64) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("source_server: cannot listen on loopback");
    }
    boundPort = ntohs(addr.sin_port);
    acceptor = std::thread([this] { acceptLoop(); });
}

source_server::~source_server() {
    stopping = true;
    ::shutdown(listener, SHUT_RDWR);
    acceptor.join();
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (int fd : open) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : serving) t.join();
    ::close(listener);
}

void source_server::acceptLoop() {
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (stopping) return;
            continue;
        }
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping) {
            ::close(fd);
            return;
        }
        open.push_back(fd);
        serving.emplace_back([this, fd] { serve(fd); });
    }
}

void source_server::serve(int fd) {
    std::string chunk(65536, '\0');
    std::uint64_t done = 0;
    bool failed = false;
    while (done < total && !failed) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), total - done));
        for (std::size_t i = 0; i < n; ++i) chunk[i] = devkit::relay_peer::pattern_byte(done + i);
        std::size_t off = 0;
        while (off < n) {
            const ssize_t w = ::send(fd, chunk.data() + off, n - off, MSG_NOSIGNAL);
            if (w <= 0) {
                failed = true;
                break;
            }
            off += static_cast<std::size_t>(w);
        }
        done += off;
    }
    if (!failed) {
        ::shutdown(fd, SHUT_WR);
        ++sent;
    }
    // Until the other side ends: closing with its bytes unread would be a reset.
    while (::recv(fd, &chunk[0], chunk.size(), 0) > 0) {
    }
    std::lock_guard<std::mutex> lock(mutex);
    open.remove(fd);
    ::close(fd);
}
