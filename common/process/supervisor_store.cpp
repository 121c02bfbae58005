#include "process/supervisor_store.h"

#include "process/scm_rights.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const std::size_t kMaxMessage = 4096;

// Set in a worker by placeForWorker, after the fork: read there only.
int g_workerSocket = -1;
std::size_t g_workerLimit = 0;

void closeAllOf(std::vector<int>& fds) {
    for (const int fd : fds) ::close(fd);
    fds.clear();
}

}  // namespace

supervisor_store::supervisor_store(std::size_t maxFds) : max(maxFds) {}

supervisor_store::~supervisor_store() {
    closeAll();
    if (supervisorEnd >= 0) ::close(supervisorEnd);
    if (workerEnd >= 0) ::close(workerEnd);
}

bool supervisor_store::open() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
    supervisorEnd = pair[0];
    workerEnd = pair[1];
    // A worker that hands over thousands of tunnels must not wait on a small buffer
    // while the supervisor is between two polls.
    const int size = 4 * 1024 * 1024;
    ::setsockopt(supervisorEnd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    ::fcntl(supervisorEnd, F_SETFL, O_NONBLOCK);
    return true;
}

bool supervisor_store::validName(const std::string& name) {
    if (name.empty() || name.size() > 255) return false;
    for (const char c : name) {
        if (c < 0x20 || c > 0x7e || c == ':') return false;
    }
    return true;
}

std::size_t supervisor_store::receive() {
    std::size_t messages = 0;
    if (supervisorEnd < 0) return messages;
    for (;;) {
        char text[kMaxMessage];
        std::vector<int> fds;
        bool cut = false;
        const ssize_t n =
            scm_rights::receive(supervisorEnd, text, sizeof(text), MSG_DONTWAIT, fds, cut);
        if (n < 0) break;
        ++messages;
        // A cut message or text is not what the worker meant: nothing of it is kept.
        if (cut) {
            refusedCount += fds.size();
            closeAllOf(fds);
            continue;
        }
        take(std::string(text, static_cast<std::size_t>(n)), fds);
    }
    return messages;
}

void supervisor_store::take(const std::string& text, std::vector<int>& fds) {
    bool store = false;
    bool removeAsked = false;
    std::string name;
    bool named = false;
    std::string::size_type at = 0;
    while (at <= text.size()) {
        std::string::size_type end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line == "FDSTORE=1") store = true;
        if (line == "FDSTOREREMOVE=1") removeAsked = true;
        if (line.compare(0, 7, "FDNAME=") == 0) {
            name = line.substr(7);
            named = true;
        }
    }
    // The service manager's default name for a descriptor stored without one.
    if (!named) name = "stored";
    if (removeAsked && validName(name)) remove(name);
    if (!store) {
        refusedCount += fds.size();
        closeAllOf(fds);
        return;
    }
    // Stored again (a port kept at its open, then at a handover): the new copy
    // replaces the old, so that the next worker meets each name once.
    if (validName(name)) remove(name);
    for (const int fd : fds) add(name, fd);
    fds.clear();
}

bool supervisor_store::add(const std::string& name, int fd) {
    if (!validName(name) || kept.size() >= max) {
        ::close(fd);
        ++refusedCount;
        return false;
    }
    kept.push_back(entry{name, fd});
    return true;
}

std::size_t supervisor_store::remove(const std::string& name) {
    std::size_t removed = 0;
    for (auto it = kept.begin(); it != kept.end();) {
        if (it->name == name) {
            ::close(it->fd);
            it = kept.erase(it);
            ++removed;
        } else {
            ++it;
        }
    }
    return removed;
}

void supervisor_store::closeAll() {
    for (const entry& e : kept) ::close(e.fd);
    kept.clear();
}

void supervisor_store::placeForWorker(const std::vector<int*>& moved) {
    const int first = 3;
    const int above = first + static_cast<int>(kept.size());
    // Everything that must survive goes above the range first, so that no dup2 below
    // lands on a descriptor still needed.
    const auto lift = [above](int& fd) {
        if (fd < 0) return;
        const int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, above);
        ::close(fd);
        fd = lifted;
    };
    for (int* fd : moved) lift(*fd);
    lift(workerEnd);
    for (entry& e : kept) lift(e.fd);
    if (supervisorEnd >= 0) ::close(supervisorEnd);
    supervisorEnd = -1;

    std::string names;
    int target = first;
    for (entry& e : kept) {
        ::dup2(e.fd, target);
        ::close(e.fd);
        e.fd = target++;
        if (!names.empty()) names += ':';
        names += e.name;
    }
    if (kept.empty()) {
        ::unsetenv("LISTEN_PID");
        ::unsetenv("LISTEN_FDS");
        ::unsetenv("LISTEN_FDNAMES");
    } else {
        ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
        ::setenv("LISTEN_FDS", std::to_string(kept.size()).c_str(), 1);
        ::setenv("LISTEN_FDNAMES", names.c_str(), 1);
    }
    // The worker owns them now: this copy of the store must never close them.
    kept.clear();
    g_workerSocket = workerEnd;
    g_workerLimit = max;
    workerEnd = -1;
}

int supervisor_store::workerSocket() { return g_workerSocket; }

std::size_t supervisor_store::workerLimit() { return g_workerLimit; }
