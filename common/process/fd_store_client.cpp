#include "process/fd_store_client.h"

#include "process/scm_rights.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// A store that takes no datagram within this long is not coming: the stop goes on
// without it rather than hang the service's stop job.
const int kSendTimeoutSeconds = 5;

void setSendTimeout(int fd) {
    timeval tv{};
    tv.tv_sec = kSendTimeoutSeconds;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

fd_store_client::fd_store_client(const std::string& address, std::size_t limit) : max(limit) {
    if (address.empty() || address.size() >= sizeof(sockaddr_un::sun_path)) return;
    if (address[0] != '/' && address[0] != '@') return;
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::memcpy(to.sun_path, address.data(), address.size());
    // '@' names an abstract socket: a leading NUL, and the length says where it ends.
    if (address[0] == '@') to.sun_path[0] = '\0';
    const socklen_t length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
    const int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return;
    if (::connect(s, reinterpret_cast<const sockaddr*>(&to), length) != 0) {
        ::close(s);
        return;
    }
    setSendTimeout(s);
    fd = s;
}

fd_store_client::fd_store_client(int connectedSocket, std::size_t limit, bool ownsSocket)
    : fd(connectedSocket), owns(ownsSocket), max(limit) {
    if (fd >= 0) setSendTimeout(fd);
}

fd_store_client::~fd_store_client() {
    if (owns && fd >= 0) ::close(fd);
}

std::optional<std::size_t> fd_store_client::limitFromEnvironment() {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    const char* limit = std::getenv("FDSTORE");
    if (socket == nullptr || *socket == '\0' || limit == nullptr || *limit == '\0') {
        return std::nullopt;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long n = std::strtoull(limit, &end, 10);
    if (errno != 0 || *end != '\0' || limit[0] == '-' || n == 0) return std::nullopt;
    return static_cast<std::size_t>(n);
}

std::string fd_store_client::addressFromEnvironment() {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    return socket ? socket : "";
}

bool fd_store_client::validName(const std::string& name) {
    if (name.empty() || name.size() > 255) return false;
    for (const char c : name) {
        if (c < 0x20 || c > 0x7e || c == ':') return false;
    }
    return true;
}

bool fd_store_client::store(const std::string& name, int toStore, std::string& error) {
    if (!validName(name)) {
        error = "\"" + name + "\" is no valid descriptor name";
        return false;
    }
    if (room() == 0) {
        error = "the store's limit of " + std::to_string(max) + " descriptors is reached";
        return false;
    }
    if (!send("FDSTORE=1\nFDNAME=" + name + "\nFDPOLL=0\n", toStore, error)) return false;
    ++sent;
    return true;
}

bool fd_store_client::remove(const std::string& name, std::string& error) {
    if (!validName(name)) {
        error = "\"" + name + "\" is no valid descriptor name";
        return false;
    }
    return send("FDSTOREREMOVE=1\nFDNAME=" + name + "\n", -1, error);
}

bool fd_store_client::send(const std::string& message, int fdToPass, std::string& error) {
    if (fd < 0) {
        error = "no store";
        return false;
    }
    std::vector<int> fds;
    if (fdToPass >= 0) fds.push_back(fdToPass);
    if (scm_rights::send(fd, message, fds) == static_cast<ssize_t>(message.size())) return true;
    error = std::string("send to the store failed: ") + std::strerror(errno);
    return false;
}
