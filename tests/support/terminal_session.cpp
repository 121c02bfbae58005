/*
 * Starts a program on the far side of a pseudo-terminal and keeps the near side, master, for
 * typing and reading. A reader thread moves what appears there into output until the terminal
 * closes or done is set, and waitShown polls that text. The child is waited for in exitStatus or,
 * failing that, in the destructor, which kills it first.
 */
#include "terminal_session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <stdexcept>

#include "child_process.h"
#include "wait_until.h"

namespace client_test {

TerminalSession::TerminalSession(const std::string& dir, const std::vector<std::string>& args) {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    // A failed setup is recorded as a test failure, not thrown: the object then exists with child
    // at -1 and no reader, which the destructor allows for.
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        ADD_FAILURE() << "no pseudo-terminal";
        return;
    }
    char slave[64];
    if (::ptsname_r(master, slave, sizeof(slave)) != 0) {
        ADD_FAILURE() << "no pseudo-terminal name";
        return;
    }
    ChildOptions options;
    options.terminal = slave;
    options.dir = dir;
    try {
        child = spawnChild(args, options);
    } catch (const std::runtime_error& e) {
        ADD_FAILURE() << e.what();
        return;
    }
    reader = std::thread([this] { readAll(); });
}

TerminalSession::~TerminalSession() {
    // The order matters: the reader sees done and is joined before master is closed, or it could
    // go on reading a descriptor number that now belongs to something else.
    done = true;
    if (reader.joinable()) reader.join();
    if (master >= 0) ::close(master);
    if (child > 0) {
        ::kill(child, SIGKILL);
        waitChild(child, std::chrono::seconds(5));
    }
}

bool TerminalSession::waitShown(const std::string& text, std::chrono::milliseconds timeout) const {
    return waitUntil([&] { return shown().find(text) != std::string::npos; }, timeout);
}

bool TerminalSession::type(const std::string& text) {
    return ::write(master, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

std::string TerminalSession::shown() const {
    std::lock_guard<std::mutex> lock(mutex);
    return output;
}

int TerminalSession::exitStatus() {
    const int status = waitChild(child, std::chrono::seconds(10));
    // From here pid() gives -1 and the destructor neither signals nor waits for this number.
    child = -1;
    return status;
}

int TerminalSession::interrupt() {
    ::kill(child, SIGINT);
    const int status = exitStatus();
    // The program can be gone before the reader has taken in its last words. This lets the text
    // catch up; its outcome does not change the status returned.
    waitShown("exit.", std::chrono::seconds(5));
    return status;
}

void TerminalSession::readAll() {
    char buf[4096];
    while (!done) {
        pollfd p{master, POLLIN, 0};
        // The 50 ms limit is what lets a silent terminal's reader notice done soon.
        if (::poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = ::read(master, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        // The last holder of the terminal has closed it: nothing more can show.
        if (n <= 0) return;
        // Locked after the read, so shown() is not held up while the terminal is silent.
        std::lock_guard<std::mutex> lock(mutex);
        output.append(buf, static_cast<size_t>(n));
    }
}

}  // namespace client_test
