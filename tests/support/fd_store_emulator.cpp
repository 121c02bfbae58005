#include "fd_store_emulator.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace client_test {

namespace {

std::atomic<unsigned> storeSeq{0};

bool sameFile(int a, int b) {
    struct stat sa {};
    struct stat sb {};
    return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

}  // namespace

FdStoreEmulator::FdStoreEmulator(std::size_t limit) : max(limit) {
    sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (sock < 0) throw std::runtime_error("fd store: socket failed");
    // Room for a stop's burst of thousands of datagrams.
    const int buffer = 8 << 20;
    ::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    socketAddress = "@client-test-fdstore-" + std::to_string(::getpid()) + "-" +
                    std::to_string(storeSeq.fetch_add(1));
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    std::memcpy(at.sun_path, socketAddress.data(), socketAddress.size());
    at.sun_path[0] = '\0';
    const socklen_t length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketAddress.size());
    if (::bind(sock, reinterpret_cast<const sockaddr*>(&at), length) != 0) {
        ::close(sock);
        throw std::runtime_error("fd store: bind failed");
    }
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        ::close(sock);
        throw std::runtime_error("fd store: pipe failed");
    }
    worker = std::thread([this] { run(); });
}

FdStoreEmulator::~FdStoreEmulator() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    const char one = 1;
    const ssize_t ignored = ::write(wake[1], &one, 1);
    (void)ignored;
    worker.join();
    flush();
    ::close(sock);
    ::close(wake[0]);
    ::close(wake[1]);
}

std::vector<std::string> FdStoreEmulator::env() const {
    return {"NOTIFY_SOCKET=" + socketAddress, "FDSTORE=" + std::to_string(max)};
}

std::vector<std::string> FdStoreEmulator::names() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> out;
    for (const kept& k : store) out.push_back(k.name);
    return out;
}

std::size_t FdStoreEmulator::count() {
    std::lock_guard<std::mutex> lock(mutex);
    return store.size();
}

std::size_t FdStoreEmulator::refused() {
    std::lock_guard<std::mutex> lock(mutex);
    return refusedCount;
}

bool FdStoreEmulator::sawLine(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const std::string& l : lines) {
        if (l == line) return true;
    }
    return false;
}

void FdStoreEmulator::settle() {
    std::lock_guard<std::mutex> lock(mutex);
    while (receiveAll()) {
    }
}

void FdStoreEmulator::flush() {
    std::lock_guard<std::mutex> lock(mutex);
    while (receiveAll()) {
    }
    for (const kept& k : store) ::close(k.fd);
    store.clear();
}

pid_t FdStoreEmulator::startNext(const std::vector<std::string>& args, ChildOptions options) {
    std::lock_guard<std::mutex> lock(mutex);
    // What the stopped process sent last is in the store before the next one starts
    // (systemd reads the notify socket before it acts on the process's end).
    while (receiveAll()) {
    }
    options.passFds.clear();
    options.passFdNames.clear();
    for (const kept& k : store) {
        options.passFds.push_back(k.fd);
        options.passFdNames.push_back(k.name);
    }
    for (const std::string& e : env()) options.env.push_back(e);
    return spawnChild(args, options);
}

void FdStoreEmulator::run() {
    for (;;) {
        std::vector<pollfd> watched{{sock, POLLIN, 0}, {wake[0], POLLIN, 0}};
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stopping) return;
            for (const kept& k : store) {
                if (k.poll) watched.push_back({k.fd, 0, 0});
            }
        }
        // The kept set may change under the poll (a flush, a removal): the poll is short,
        // and every result is checked again under the lock.
        ::poll(watched.data(), watched.size(), 50);
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping) return;
        if (watched[0].revents & POLLIN) {
            while (receiveAll()) {
            }
        }
        pollKept();
    }
}

bool FdStoreEmulator::receiveAll() {
    bool any = false;
    for (;;) {
        char text[4096];
        iovec iov{text, sizeof text - 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 253)];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(sock, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n < 0) return any;
        any = true;
        std::vector<int> fds;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                fds.push_back(fd);
            }
        }
        apply(std::string(text, static_cast<std::size_t>(n)), fds);
    }
}

void FdStoreEmulator::apply(const std::string& text, std::vector<int>& fds) {
    bool fdstore = false;
    bool remove = false;
    bool poll = true;
    std::string name = "stored";
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        lines.push_back(line);
        if (line == "FDSTORE=1") fdstore = true;
        if (line == "FDSTOREREMOVE=1") remove = true;
        if (line == "FDPOLL=0") poll = false;
        if (line.rfind("FDNAME=", 0) == 0) name = line.substr(7);
    }
    if (remove) {
        for (auto it = store.begin(); it != store.end();) {
            if (it->name == name) {
                ::close(it->fd);
                it = store.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const int fd : fds) {
        bool duplicate = false;
        for (const kept& k : store) duplicate = duplicate || sameFile(k.fd, fd);
        if (!fdstore || duplicate) {
            ::close(fd);
        } else if (store.size() >= max) {
            ::close(fd);
            ++refusedCount;
        } else {
            store.push_back({fd, name, poll});
        }
    }
}

void FdStoreEmulator::pollKept() {
    for (auto it = store.begin(); it != store.end();) {
        if (!it->poll) {
            ++it;
            continue;
        }
        pollfd p{it->fd, 0, 0};
        if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR))) {
            ::close(it->fd);
            it = store.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace client_test
