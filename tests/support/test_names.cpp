#include "test_names.h"

#include <netdb.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace test_names {
namespace {

std::string& failure() {
    static std::string why = "not installed";
    return why;
}

std::vector<std::string> lookup(const char* name) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::vector<std::string> out;
    if (getaddrinfo(name, "1", &hints, &found) != 0) return out;
    for (addrinfo* a = found; a; a = a->ai_next) {
        char text[NI_MAXHOST];
        if (getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0)
            out.push_back(text);
    }
    freeaddrinfo(found);
    return out;
}

bool mountNames() {
    if (geteuid() != 0) {
        failure() = "test host names need root (a private /etc/hosts in a mount namespace)";
        return false;
    }
    if (unshare(CLONE_NEWNS) != 0) {
        failure() = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
        return false;
    }
    // Private, so that the bind mount below never reaches the machine's namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        failure() = std::string("making / private: ") + std::strerror(errno);
        return false;
    }
    std::ostringstream hosts;
    hosts << std::ifstream("/etc/hosts").rdbuf();
    hosts << "\n127.0.0.1 " << one << "\n::1 " << v6First << "\n127.0.0.1 " << v6First << "\n::1 " << v6Only
          << "\n";
    char path[] = "/tmp/client-test-hosts-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        failure() = std::string("mkstemp: ") + std::strerror(errno);
        return false;
    }
    const std::string text = hosts.str();
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    const bool mounted = written && mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
    const int error = errno;
    // The mount keeps the file's contents alive; the name is not needed any more.
    unlink(path);
    if (!mounted) {
        failure() = std::string("bind-mounting the test hosts file: ") + std::strerror(error);
        return false;
    }
    const std::vector<std::string> two = lookup(v6First);
    if (lookup(one) != std::vector<std::string>{"127.0.0.1"} ||
        two != std::vector<std::string>{"::1", "127.0.0.1"}) {
        failure() = "the test host names do not resolve through /etc/hosts (nsswitch.conf without files?)";
        return false;
    }
    failure().clear();
    return true;
}

}  // namespace

bool install() {
    static const bool done = mountNames();
    return done;
}

bool available(std::string& why) {
    why = failure();
    return install();
}

}  // namespace test_names
