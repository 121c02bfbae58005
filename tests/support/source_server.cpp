#include "source_server.h"

#include <sys/socket.h>

#include <algorithm>
#include <string>

#include "relay_peer.h"

source_server::source_server(std::uint64_t n)
    : total(n), server("source_server", [this](int fd) { return [this, fd] { serve(fd); }; }) {}

source_server::~source_server() { server.stop(); }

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
}
