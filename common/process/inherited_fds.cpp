#include "process/inherited_fds.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

namespace {

// The first descriptor the service manager passes (SD_LISTEN_FDS_START).
const int kFirstFd = 3;

bool parseNumber(const char* text, long long& out) {
    if (text == nullptr || *text == '\0') return false;
    char* end = nullptr;
    errno = 0;
    out = std::strtoll(text, &end, 10);
    return errno == 0 && *end == '\0';
}

}  // namespace

inherited_fds::inherited_fds(std::vector<entry> given) : fds(std::move(given)) { index(); }

void inherited_fds::index() {
    byName.clear();
    unclaimed = 0;
    for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].fd < 0) continue;
        byName[fds[i].name].push_back(i);
        ++unclaimed;
    }
}

inherited_fds::~inherited_fds() { closeUnclaimed(); }

inherited_fds::inherited_fds(inherited_fds&& other) noexcept
    : fds(std::move(other.fds)), byName(std::move(other.byName)), unclaimed(other.unclaimed) {
    other.fds.clear();
    other.byName.clear();
    other.unclaimed = 0;
}

inherited_fds& inherited_fds::operator=(inherited_fds&& other) noexcept {
    if (this != &other) {
        closeUnclaimed();
        fds = std::move(other.fds);
        byName = std::move(other.byName);
        unclaimed = other.unclaimed;
        other.fds.clear();
        other.byName.clear();
        other.unclaimed = 0;
    }
    return *this;
}

inherited_fds inherited_fds::fromEnvironment(std::string* problem) {
    const char* pidText = std::getenv("LISTEN_PID");
    const char* countText = std::getenv("LISTEN_FDS");
    const std::string namesText =
        std::getenv("LISTEN_FDNAMES") ? std::getenv("LISTEN_FDNAMES") : "";
    const bool given = pidText != nullptr || countText != nullptr;
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    if (!given) return inherited_fds();

    long long pid = 0;
    long long count = 0;
    const auto refuse = [problem](const std::string& why) {
        if (problem) *problem = why;
        return inherited_fds();
    };
    if (!parseNumber(pidText, pid)) return refuse("LISTEN_PID is no number");
    // Meant for another process (a parent's, passed down): not ours to take or close.
    if (pid != static_cast<long long>(::getpid())) {
        return refuse("LISTEN_PID " + std::to_string(pid) + " is not this process");
    }
    if (!parseNumber(countText, count) || count < 0 || count > 1 << 20) {
        return refuse("LISTEN_FDS is no count");
    }

    std::vector<std::string> names;
    std::string::size_type from = 0;
    while (!namesText.empty() && from <= namesText.size()) {
        const std::string::size_type colon = namesText.find(':', from);
        const std::string::size_type end = colon == std::string::npos ? namesText.size() : colon;
        names.push_back(namesText.substr(from, end - from));
        from = end + 1;
        if (colon == std::string::npos) break;
    }
    std::vector<entry> taken;
    for (long long i = 0; i < count; ++i) {
        const int fd = kFirstFd + static_cast<int>(i);
        const int flags = ::fcntl(fd, F_GETFD);
        // A descriptor announced but not open: nothing to take.
        if (flags < 0) continue;
        ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        taken.push_back({fd, i < static_cast<long long>(names.size()) ? names[i] : "unknown"});
    }
    return inherited_fds(std::move(taken));
}

std::vector<std::string> inherited_fds::names() const {
    std::vector<std::string> out;
    out.reserve(unclaimed);
    for (const entry& e : fds) {
        if (e.fd >= 0) out.push_back(e.name);
    }
    return out;
}

int inherited_fds::take(const std::string& name) {
    const auto it = byName.find(name);
    if (it == byName.end()) return -1;
    for (const std::size_t i : it->second) {
        if (fds[i].fd < 0) continue;
        --unclaimed;
        return std::exchange(fds[i].fd, -1);
    }
    return -1;
}

std::vector<std::string> inherited_fds::closeUnclaimed() {
    std::vector<std::string> closed;
    for (entry& e : fds) {
        if (e.fd < 0) continue;
        ::close(e.fd);
        closed.push_back(e.name);
    }
    fds.clear();
    byName.clear();
    unclaimed = 0;
    return closed;
}
