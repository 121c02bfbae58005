#include "process/supervisor_store.h"

#include "process/scm_rights.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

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
    if (!validName(name) || kept.size() - removedCount >= max) {
        ::close(fd);
        ++refusedCount;
        return false;
    }
    where[name].push_back(kept.size());
    kept.push_back(entry{name, fd});
    return true;
}

std::size_t supervisor_store::remove(const std::string& name) {
    const auto found = where.find(name);
    if (found == where.end()) return 0;
    const std::size_t removed = found->second.size();
    for (const std::size_t i : found->second) {
        ::close(kept[i].fd);
        kept[i].fd = -1;
    }
    where.erase(found);
    removedCount += removed;
    if (removedCount * 2 > kept.size()) compact();
    return removed;
}

void supervisor_store::compact() const {
    if (removedCount == 0) return;
    std::vector<entry> live;
    live.reserve(kept.size() - removedCount);
    where.clear();
    for (entry& e : kept) {
        if (e.fd < 0) continue;
        where[e.name].push_back(live.size());
        live.push_back(std::move(e));
    }
    kept = std::move(live);
    removedCount = 0;
}

void supervisor_store::closeAll() {
    for (const entry& e : kept) {
        if (e.fd >= 0) ::close(e.fd);
    }
    kept.clear();
    where.clear();
    removedCount = 0;
}

void supervisor_store::placeForWorker(const std::vector<int*>& moved) {
    compact();
    const int first = 3;
    const int above = first + static_cast<int>(kept.size());
    // What must survive and is not passed on (a few descriptors) leaves the range.
    const auto lift = [above](int& fd) {
        if (fd < 0 || fd >= above) return;
        const int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, above);
        if (lifted < 0) return;
        ::close(fd);
        fd = lifted;
    };
    for (int* fd : moved) lift(*fd);
    lift(workerEnd);
    if (supervisorEnd >= 0) ::close(supervisorEnd);
    supervisorEnd = -1;

    // The kept ones move into place one by one, a descriptor in the way to the lowest
    // free number (never a placed one: those are taken): one to spare at most. Lifting
    // them all above the range first would need twice as many under the open-file
    // limit, which a worker with thousands of tunnels does not have.
    std::unordered_map<int, std::size_t> holder;
    holder.reserve(kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) holder[kept[i].fd] = i;
    std::string names;
    int target = first;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        entry& e = kept[i];
        if (e.fd == target) {
            ::fcntl(target, F_SETFD, 0);
        } else {
            const auto inTheWay = holder.find(target);
            if (inTheWay != holder.end()) {
                const std::size_t j = inTheWay->second;
                holder.erase(inTheWay);
                kept[j].fd = ::fcntl(target, F_DUPFD_CLOEXEC, first);
                holder[kept[j].fd] = j;
            }
            ::dup2(e.fd, target);
            ::close(e.fd);
            holder.erase(e.fd);
            holder[target] = i;
        }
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
    where.clear();
    g_workerSocket = workerEnd;
    g_workerLimit = max;
    workerEnd = -1;
}

int supervisor_store::workerSocket() { return g_workerSocket; }

std::size_t supervisor_store::workerLimit() { return g_workerLimit; }
