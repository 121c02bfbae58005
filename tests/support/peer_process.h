#pragma once

// The development peers (devgate, devrelay) as processes of their own.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace client_test {

// A devgate or devrelay process: commands go in through a pipe, everything it prints
// collects in a file.
class PeerProcess {
public:
    PeerProcess(const std::string& dir, const std::string& name, std::vector<std::string> args);
    ~PeerProcess();

    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    std::string output() const;
    // Sends sig and, for a signal that ends it, waits until it has ended.
    void signal(int sig);
    bool waitOutput(const std::string& needle, size_t times = 1,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // The port the peer reports once it has bound ("NAME listening on IP:PORT", its
    // first line), so that it can be started on port 0; 0 when it does not say so.
    int listenPort() const;
    // Sends one command and waits until the gate has acknowledged it ("ok VERB"), so
    // that what the test does next meets the gate in its new state.
    void command(const std::string& line);

private:
    std::string outPath;
    std::string name;
    pid_t pid = -1;
    int commands = -1;
};

}  // namespace client_test
