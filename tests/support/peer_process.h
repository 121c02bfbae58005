#pragma once

// The development peers (devgate, devrelay) as processes of their own.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "client_sandbox.h"
#include "log_text.h"
#include "text_file.h"
#include "wait_until.h"

namespace client_test {

using namespace std::chrono_literals;

// A devgate or devrelay process: commands go in through a pipe, everything it prints
// collects in a file.
class PeerProcess {
public:
    PeerProcess(const std::string& dir, const std::string& name, std::vector<std::string> args)
        : outPath(dir + "/" + name + ".out"), name(name) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        args.insert(args.begin(), std::string(CLIENT_BIN_DIR "/") + name);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        // Emptied before the fork: a restarted peer's output must never be read
        // together with what its predecessor left in the file.
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0) throw std::runtime_error("cannot open " + outPath);
        pid = ::fork();
        if (pid == 0) {
            ::dup2(fds[0], 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::close(fds[1]);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out);
        ::close(fds[0]);
        commands = fds[1];
    }
    ~PeerProcess() {
        ::close(commands);
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        ClientSandbox::waitExit(pid, 5s);
    }
    std::string output() const { return readFile(outPath); }
    // Sends sig and, for a signal that ends it, waits until it has ended.
    void signal(int sig) {
        if (pid <= 0) return;
        ::kill(pid, sig);
        if (sig != SIGKILL) return;
        ClientSandbox::waitExit(pid, 5s);
        pid = -1;  // reaped: its number may be reused
    }
    bool waitOutput(const std::string& needle, size_t times = 1,
                    std::chrono::milliseconds timeout = 10s) const {
        return waitUntil([&] { return countOf(output(), needle) >= times; }, timeout);
    }
    // The port the peer reports once it has bound ("NAME listening on IP:PORT", its
    // first line), so that it can be started on port 0; 0 when it does not say so.
    int listenPort() const {
        const std::string banner = name + " listening on ";
        if (!waitOutput(banner)) return 0;
        const std::string out = output();
        const size_t from = out.find(banner) + banner.size();
        const std::string endpoint = out.substr(from, out.find_first_of(" \n", from) - from);
        return std::atoi(endpoint.substr(endpoint.rfind(':') + 1).c_str());
    }
    // Sends one command and waits until the gate has acknowledged it ("ok VERB"), so
    // that what the test does next meets the gate in its new state.
    void command(const std::string& line) {
        const std::string ack = "ok " + line.substr(0, line.find(' '));
        const size_t before = countOf(output(), ack);
        const std::string text = line + "\n";
        ASSERT_EQ(::write(commands, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ASSERT_TRUE(waitOutput(ack, before + 1)) << "no acknowledgement of: " << line;
    }

private:
    std::string outPath;
    std::string name;
    pid_t pid = -1;
    int commands = -1;
};

}  // namespace client_test
