#pragma once

// A private copy of the built client program in a fresh temporary directory, with
// its client.conf, so that the pid file, the monitor log and the logs of one test
// never meet another's. Runs the copy with bounded waits, optionally with the
// development gate for its workers to log in to, and, on destruction, ends whatever
// instance and gate it left behind.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "closed_port.h"
#include "text_file.h"

namespace client_test {

// Result of one finished invocation.
struct RunResult {
    int status = -1;  // exit status, or -1 when it had to be killed
    std::string out;
    std::string err;
    std::string outPath;  // a daemon goes on writing here after the invocation ends
};

class ClientSandbox {
public:
    ClientSandbox();
    ~ClientSandbox();

    ClientSandbox(const ClientSandbox&) = delete;
    ClientSandbox& operator=(const ClientSandbox&) = delete;

    std::string exe() const { return dir + "/client"; }
    std::string pidFile() const { return dir + "/run/pid_client/client.pid"; }
    std::string monitorLog() const { return readFile(dir + "/client_monitor.log"); }
    std::string startOutput() const { return readFile(dir + "/start.out"); }

    // Everything the workers logged (all log files of the stem).
    std::string workerLog() const;

    void writeConfig();

    // Starts the copy with args in the sandbox; stdin from stdinText, stdout and
    // stderr to files (a daemon keeps them, so they must not be pipes we drain).
    pid_t spawn(const std::vector<std::string>& args, const std::string& stdinText,
                const std::string& outName, const std::string& errName);

    // Waits for pid (a child of the test) to end; kills it after timeout.
    static int waitExit(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // One invocation to its end. Each call gets fresh output files.
    RunResult run(const std::vector<std::string>& args, const std::string& stdinText = "");

    // --start with credentials, then waits until the worker has logged its start
    // (and, with a gate, logged in). Its output (and later the workers') collects in start.out.
    bool startDaemon(const std::vector<std::string>& args = {"--start", "alice", "s3cret"});

    // Runs the development gate with the given users (name, password), so that workers
    // log in and stay up. No mappings. The gate binds a port of its own choosing and
    // reports it; that becomes the sandbox's gate port, also in a client.conf written
    // before (other lines of it as they are).
    bool startGate(const std::vector<std::pair<std::string, std::string>>& users);
    std::string gateOutput() const { return readFile(dir + "/shellgate.out"); }

    // The supervisor recorded in the locked pid file, or -1.
    pid_t supervisorPid() const;

    // The supervisor's one child, or -1 while there is none (or more than one).
    pid_t workerPid() const;

    static bool alive(pid_t pid);

    // Before port, which starts as its number.
    ClosedPort noGate;
    std::string dir;
    int port;
    // A user id the invocations run as (0: as the test).
    uid_t runAs = 0;
    // "NAME=value" lines added to the invocations' environment.
    std::vector<std::string> env;

private:
    void stopLeftovers();
    void stopGate();

    int runs = 0;
    pid_t gatePid = -1;
};

}  // namespace client_test
