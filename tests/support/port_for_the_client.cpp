#include "port_for_the_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>

namespace {

// Numbers below this need privileges, and the client may run as a plain user.
const unsigned kFirstUnprivileged = 1024;
// Ports per test process: enough for the ports one test asks for, and slices for
// hundreds of processes.
const unsigned kSlice = 64;

// Whether nothing holds port on any address: a bind to the wildcard without
// SO_REUSEADDR fails while any socket (listening, connected or closing) uses it.
bool freeToBind(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return bound;
}

// The ports outside the kernel's ephemeral range, counted from 0: first those below
// it, then those above.
class OutsideEphemeral {
public:
    OutsideEphemeral() {
        std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
        if (!(range >> low >> high) || low > high || high > 65535) {
            throw std::runtime_error("cannot read /proc/sys/net/ipv4/ip_local_port_range");
        }
        below = low > kFirstUnprivileged ? low - kFirstUnprivileged : 0;
    }
    unsigned size() const { return below + (65535 - high); }
    unsigned short at(unsigned i) const {
        return static_cast<unsigned short>(i < below ? kFirstUnprivileged + i
                                                     : high + 1 + i - below);
    }

private:
    unsigned low = 0;
    unsigned high = 0;
    unsigned below = 0;
};

}  // namespace

unsigned short portForTheClient() {
    static std::mutex mutex;
    static unsigned handedOut = 0;
    std::lock_guard<std::mutex> lock(mutex);
    static const OutsideEphemeral ports;
    const unsigned slices = ports.size() / kSlice;
    if (slices == 0) {
        throw std::runtime_error(
            "no ports outside the ephemeral range (ip_local_port_range) to give the client");
    }
    // Two processes that share a slice start in different places in it.
    const unsigned pid = static_cast<unsigned>(::getpid());
    const unsigned first = (pid % slices) * kSlice;
    const unsigned start = (pid / slices) % kSlice;
    for (unsigned tried = 0; tried < kSlice; ++tried) {
        const unsigned short port = ports.at(first + (start + handedOut++) % kSlice);
        if (freeToBind(port)) return port;
    }
    throw std::runtime_error("every port of this test's slice is taken");
}
