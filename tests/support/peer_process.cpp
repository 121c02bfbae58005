/*
 * Runs a peer as a child process that takes commands from a pipe and prints into a file. The
 * constructor empties that file and starts the child; after that the file is the one source for
 * what the peer has said, read again from its start on each look. waitOutput polls it, and
 * listenPort and command are built on that wait.
 */
#include "peer_process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <stdexcept>

#include "child_process.h"
#include "log_text.h"
#include "text_file.h"
#include "wait_until.h"

namespace client_test {

PeerProcess::PeerProcess(const std::string& dir, const std::string& name,
                         std::vector<std::string> args)
    : outPath(dir + "/" + name + ".out"), name(name) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    args.insert(args.begin(), std::string(CLIENT_BIN_DIR "/") + name);
    // Emptied before the start: a restarted peer's output must never be read
    // together with what its predecessor left in the file.
    writeFile(outPath, "");
    ChildOptions options;
    options.stdinFd = fds[0];
    options.stdoutPath = outPath;
    try {
        pid = spawnChild(args, options);
    } catch (...) {
        ::close(fds[0]);
        ::close(fds[1]);
        // The destructor does not run for an object whose constructor threw, so both pipe ends had
        // to be closed before this.
        throw;
    }
    ::close(fds[0]);
    commands = fds[1];
}

PeerProcess::~PeerProcess() {
    ::close(commands);
    if (pid > 0) stopChild(pid);
}

std::string PeerProcess::output() const { return readFile(outPath); }

void PeerProcess::signal(int sig) {
    if (pid <= 0) return;
    ::kill(pid, sig);
    // SIGKILL cannot be caught, so the end is sure to come and is waited for. After another signal
    // pid stays set and the destructor still stops the child.
    if (sig != SIGKILL) return;
    waitChild(pid, std::chrono::seconds(5));
    pid = -1;  // reaped: its number may be reused
}

bool PeerProcess::waitOutput(const std::string& needle, size_t times,
                             std::chrono::milliseconds timeout) const {
    return waitUntil([&] { return countOf(output(), needle) >= times; }, timeout);
}

int PeerProcess::listenPort() const {
    const std::string banner = name + " listening on ";
    if (!waitOutput(banner)) return 0;
    const std::string out = output();
    const size_t from = out.find(banner) + banner.size();
    const std::string endpoint = out.substr(from, out.find_first_of(" \n", from) - from);
    return std::atoi(endpoint.substr(endpoint.rfind(':') + 1).c_str());
}

void PeerProcess::command(const std::string& line) {
    const std::string ack = "ok " + line.substr(0, line.find(' '));
    // Earlier acknowledgements stay in the file, so one more than before is waited for: with two
    // there, a third. Counted before the write, or a quick answer would pass for an old one.
    const size_t before = countOf(output(), ack);
    const std::string text = line + "\n";
    ASSERT_EQ(::write(commands, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ASSERT_TRUE(waitOutput(ack, before + 1)) << "no acknowledgement of: " << line;
}

}  // namespace client_test
