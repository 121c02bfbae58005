#pragma once

// The one way a test runs a program as a child of its own (the client under test, the
// development peers, the Debian proxies): started as from a shell, its standard
// streams in files, and waited for with a bound.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace client_test {

// Where a child's standard streams go, where it runs and as whom.
struct ChildOptions {
    std::string stdinPath = "/dev/null";
    int stdinFd = -1;        // in place of stdinPath: a descriptor of the test's (a pipe's end)
    std::string stdoutPath;  // appended to; empty: /dev/null
    int stdoutFd = -1;       // in place of stdoutPath: a descriptor of the test's
    std::string stderrPath;  // appended to; empty: with stdout
    // In place of the three streams: this terminal (a pseudo-terminal's slave), the
    // child's controlling terminal in a session of its own, as a terminal's shell.
    std::string terminal;
    std::string dir;  // the working directory; empty: the test's
    uid_t runAs = 0;  // a user (and group) id to run as; 0: the test's own
    // "NAME=value" lines added to the test's environment for the child (a name the test
    // has too is given this value).
    std::vector<std::string> env;
    // The size a file of the child's may grow to (RLIMIT_FSIZE), a write past it
    // failing with EFBIG instead of raising SIGXFSZ; 0: no limit.
    long fileSizeLimit = 0;
    // Descriptors of the test's that the child gets from 3 on, in this order, as a
    // service manager passes them: with LISTEN_FDS (their count), LISTEN_PID (the
    // child's own pid) and LISTEN_FDNAMES (passFdNames joined with ':'). Empty: none,
    // and no such variable is set.
    std::vector<int> passFds;
    std::vector<std::string> passFdNames;
};

// Starts args[0] (a path, or a name looked up on PATH) with args. The child gets the
// default action of SIGINT and SIGTERM (the test runner may ignore them) and none of
// the test's other descriptors: a listening socket or a pipe's end it kept would hold a
// port past its test or keep a peer from seeing its input end. Throws
// std::runtime_error naming the program and the reason when it cannot be run.
pid_t spawnChild(const std::vector<std::string>& args, const ChildOptions& options);

// Waits for pid, a child of the test, to end, and kills it once timeout has passed.
// Its exit status, or -1 when it had to be killed or ended by a signal.
int waitChild(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Asks pid to end (SIGTERM) and waits for it as waitChild does.
int stopChild(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace client_test
