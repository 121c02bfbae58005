#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <sys/types.h>

// How `client --reload` learns what the running worker made of the file: the worker
// writes the outcome of every reload into a small file in its state folder (beside
// the pid file of a --start instance; the unit's runtime directory under systemd),
// and --reload, having signalled it, waits a bounded time for that file to change.
//
//   <pid> <count> applied
//   <pid> <count> refused
//   <problem>            one line each, for a refused file
//
// The worker's pid and its count of reloads make every outcome differ from the one
// before, also across a worker's restart. The file is replaced whole (written beside
// and renamed), so a reader never sees half of it.
//
// Threading: the worker writes from its main thread only; the reader is another
// process.
class reload_outcome {
public:
    // The file in folder; empty when folder is.
    static std::string pathIn(const std::string& folder);

    // The worker's side: outcomes go to path (empty: nowhere).
    explicit reload_outcome(std::string path);
    // Writes the outcome of one reload; problems empty: applied. False, with errno
    // set, when it cannot be written.
    bool record(const std::vector<std::string>& problems);

    // The reader's side.
    struct answer {
        bool applied = false;
        std::vector<std::string> problems;
    };
    // What the file holds now (empty when it cannot be read).
    static std::string snapshot(const std::string& path);
    // Waits until the file differs from before, at most timeout; false when it did not.
    static bool await(const std::string& path, const std::string& before,
                      std::chrono::milliseconds timeout, answer& out);
    // The outcome in a file's text; false when it is none.
    static bool parse(const std::string& text, answer& out);

private:
    const std::string path;
    const pid_t pid;
    unsigned long count = 0;
};
