#pragma once

#include <chrono>
#include <string>
#include <vector>

// The asking side of the control socket: the `status` and `drain` verbs, run by a
// short-lived invocation of the program (never by the worker). It finds the running
// instance's socket from the configuration's pid_path, as --stop finds the pid file,
// or from --socket PATH.
//
// Exit statuses, as systemctl status has them: 0 answered (drain: every tunnel ended,
// then stopped); 1 failed (drain: the time-out passed with tunnels still open, which
// the stop then ended); 3 nothing runs; 4 the instance refused to answer this user.
//
// Threading: the calling thread only; it blocks, which a command-line verb may.
class control_client {
public:
    enum class outcome { answered, not_running, denied, failed };

    static constexpr int kExitFailed = 1;
    static constexpr int kExitNotRunning = 3;
    static constexpr int kExitDenied = 4;

    // One request and its answer on the socket at path, within timeout.
    static outcome ask(const std::string& path, const std::string& request, std::string& answer,
                       std::string& error, std::chrono::milliseconds timeout);

    // `client status [--json] [--socket PATH]`; args are those after the verb.
    static int status(const std::vector<std::string>& args, const std::string& pidPath);
    // `client drain [SECONDS] [--socket PATH]`: stops accepting, waits up to SECONDS
    // (300 when not given) for the running tunnels to end, printing how many are left,
    // then stops the instance as --stop does.
    static int drain(const std::vector<std::string>& args, const std::string& pidPath);
};
