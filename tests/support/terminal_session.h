#pragma once

// A program started on a pseudo-terminal, as a person at a terminal starts it: the
// answers are typed when the prompts appear.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace client_test {

// The program args in dir on a fresh terminal of its own. Everything the terminal
// shows collects in shown(), read on a thread of its own so that a daemon started
// from it never waits on the test.
//
// Threading: the reader thread appends to the text under mutex; everything else runs
// on the test's thread.
class TerminalSession {
public:
    TerminalSession(const std::string& dir, const std::vector<std::string>& args);
    ~TerminalSession();

    TerminalSession(const TerminalSession&) = delete;
    TerminalSession& operator=(const TerminalSession&) = delete;

    // The program's pid, -1 when it could not be started or has been waited for.
    pid_t pid() const { return child; }
    // True once the terminal has shown text (within timeout).
    bool waitShown(const std::string& text,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Types text on the terminal; false when it could not be written.
    bool type(const std::string& text);
    // Everything the terminal has shown so far.
    std::string shown() const;
    // The exit status of the program (of the one that detaches, for a daemon).
    int exitStatus();
    // SIGINT, then the exit status, once the terminal has shown the program's "exit.".
    int interrupt();

private:
    void readAll();

    int master = -1;
    pid_t child = -1;
    std::atomic<bool> done{false};
    mutable std::mutex mutex;
    std::string output;  // guarded by mutex
    std::thread reader;
};

}  // namespace client_test
