#include "process/instance_handover.h"

#include "process/scm_rights.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const char* const kRequest = "HANDOVER 1";
const char* const kTaken = "TAKEN";
// Below the kernel's 253 per message, with room for the names.
const std::size_t kBatch = 128;
const std::size_t kMaxRecord = 64 * 1024;

using clock_type = std::chrono::steady_clock;

int msLeft(clock_type::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

bool fillAddress(const std::string& path, struct sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(addr.sun_path)) return false;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return true;
}

// One record with up to kBatch descriptors; blocking, bounded by the socket's time-out.
bool sendRecord(int conn, const std::string& text, const std::vector<int>& fds) {
    return scm_rights::send(conn, text, fds) == static_cast<ssize_t>(text.size());
}

// One record, waiting until deadline; false on end, error or time-out. The
// descriptors that came with it are appended to fds (close-on-exec).
bool readRecord(int conn, clock_type::time_point deadline, std::string& text,
                std::vector<int>& fds) {
    struct pollfd p;
    p.fd = conn;
    p.events = POLLIN;
    for (;;) {
        p.revents = 0;
        const int ready = ::poll(&p, 1, msLeft(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        break;
    }
    std::vector<char> buf(kMaxRecord);
    bool cut = false;
    const ssize_t n = scm_rights::receive(conn, buf.data(), buf.size(), 0, fds, cut);
    if (n <= 0 || cut) return false;
    text.assign(buf.data(), static_cast<std::size_t>(n));
    return true;
}

void setSendTimeout(int conn, std::chrono::milliseconds wait) {
    struct timeval tv;
    tv.tv_sec = static_cast<time_t>(wait.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((wait.count() % 1000) * 1000);
    ::setsockopt(conn, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

void closeEntries(std::vector<supervisor_store::entry>& fds) {
    for (const supervisor_store::entry& e : fds) ::close(e.fd);
    fds.clear();
}

}  // namespace

std::string instance_handover::socketPath(const std::string& pidFileDir, const char* moduleName) {
    return pidFileDir + "/" + (moduleName != nullptr ? moduleName : "") + ".handover";
}

int instance_handover::listenAt(const std::string& path) {
    struct sockaddr_un addr;
    if (!fillAddress(path, addr)) return -1;
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    // The pid file's lock makes this instance the only one: what lies at the path is a
    // dead instance's socket.
    ::unlink(path.c_str());
    const mode_t before = ::umask(0077);
    const int bound = ::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr));
    ::umask(before);
    if (bound != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int instance_handover::acceptRequest(int listener, std::chrono::milliseconds wait, pid_t& asker) {
    const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return -1;
    struct ucred cred;
    socklen_t len = sizeof(cred);
    std::memset(&cred, 0, sizeof(cred));
    const bool known = ::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
    // The lock and the tunnels are this user's: nobody else may take them.
    if (!known || (cred.uid != 0 && cred.uid != ::geteuid())) {
        ::close(conn);
        return -1;
    }
    std::string text;
    std::vector<int> fds;
    const bool read = readRecord(conn, clock_type::now() + wait, text, fds);
    for (const int fd : fds) ::close(fd);
    if (!read || text != kRequest) {
        ::close(conn);
        return -1;
    }
    asker = cred.pid;
    return conn;
}

bool instance_handover::give(int conn, const std::vector<supervisor_store::entry>& kept,
                             int lockFd, std::chrono::milliseconds wait) {
    setSendTimeout(conn, wait);
    bool sent = true;
    for (std::size_t at = 0; sent && at < kept.size(); at += kBatch) {
        const std::size_t end = std::min(kept.size(), at + kBatch);
        std::string text = "FDS " + std::to_string(end - at);
        std::vector<int> fds;
        for (std::size_t i = at; i < end; ++i) {
            text += "\n" + kept[i].name;
            fds.push_back(kept[i].fd);
        }
        sent = sendRecord(conn, text, fds);
    }
    if (sent && lockFd >= 0) sent = sendRecord(conn, "LOCK", {lockFd});
    if (sent) sent = sendRecord(conn, "END " + std::to_string(kept.size()), {});
    bool taken = false;
    if (sent) {
        std::string text;
        std::vector<int> fds;
        taken = readRecord(conn, clock_type::now() + wait, text, fds) && text == kTaken;
        for (const int fd : fds) ::close(fd);
    }
    if (!taken) ::close(conn);
    return taken;
}

bool instance_handover::request(const std::string& path, std::chrono::milliseconds wait,
                                taken& out, std::string& why) {
    struct sockaddr_un addr;
    if (!fillAddress(path, addr)) {
        why = "no usable socket path";
        return false;
    }
    const int conn = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (conn < 0 || ::connect(conn, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) {
        why = std::strerror(errno);
        if (conn >= 0) ::close(conn);
        return false;
    }
    setSendTimeout(conn, wait);
    const auto deadline = clock_type::now() + wait;
    bool complete = sendRecord(conn, kRequest, {});
    if (!complete) why = "request not sent";
    out.lockFd = -1;
    while (complete) {
        std::string text;
        std::vector<int> fds;
        if (!readRecord(conn, deadline, text, fds)) {
            for (const int fd : fds) ::close(fd);
            why = "no complete answer";
            complete = false;
            break;
        }
        if (text.compare(0, 4, "FDS ") == 0) {
            std::vector<std::string> names;
            std::string::size_type at = text.find('\n');
            while (at != std::string::npos) {
                const std::string::size_type next = text.find('\n', at + 1);
                names.push_back(text.substr(at + 1, next == std::string::npos ? std::string::npos
                                                                               : next - at - 1));
                at = next;
            }
            if (names.size() != fds.size()) {
                for (const int fd : fds) ::close(fd);
                why = "names and descriptors do not match";
                complete = false;
                break;
            }
            for (std::size_t i = 0; i < fds.size(); ++i) {
                out.fds.push_back(supervisor_store::entry{names[i], fds[i]});
            }
        } else if (text == "LOCK" && fds.size() == 1 && out.lockFd < 0) {
            out.lockFd = fds[0];
        } else if (text.compare(0, 4, "END ") == 0 && fds.empty()) {
            complete = text.substr(4) == std::to_string(out.fds.size()) && out.lockFd >= 0;
            if (!complete) why = "incomplete handover";
            break;
        } else {
            for (const int fd : fds) ::close(fd);
            why = "unexpected answer";
            complete = false;
        }
    }
    if (!complete) {
        closeEntries(out.fds);
        if (out.lockFd >= 0) ::close(out.lockFd);
        out.lockFd = -1;
        ::close(conn);
        return false;
    }
    out.conn = conn;
    return true;
}

void instance_handover::confirm(taken& t, std::chrono::milliseconds wait) {
    if (t.conn < 0) return;
    if (sendRecord(t.conn, kTaken, {})) {
        std::string text;
        std::vector<int> fds;
        // Nothing more comes: the read ends with the old supervisor's end.
        while (readRecord(t.conn, clock_type::now() + wait, text, fds)) {
        }
        for (const int fd : fds) ::close(fd);
    }
    ::close(t.conn);
    t.conn = -1;
}
