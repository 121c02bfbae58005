#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <sys/types.h>

#include "process/supervisor_store.h"

// --restart without a gap: the running supervisor hands what its worker left in its
// store (the listening ports, the frozen tunnels, their state) and its locked pid-file
// descriptor to the instance that replaces it, which may run a newer binary. flock()
// belongs to the open file description, so the lock passes with the descriptor: the
// pid file stays locked throughout, by the old instance, then by both, then by the
// new one alone, and no worker of the new instance starts before the old worker has
// ended.
//
//   new instance                       running supervisor            its worker
//   connect <pid folder>/<module>.handover
//   "HANDOVER 1"  ───────────────────▶  SIGTERM  ───────────────────▶  freezes, stores
//                                       (waits for the worker's end)   its fds, exit 0
//                 ◀───────────────────  "FDS n\nname..." + fds (batches)
//                 ◀───────────────────  "LOCK" + pid-file descriptor
//                 ◀───────────────────  "END n"
//   detaches, writes its pid in the file
//   "TAKEN"       ───────────────────▶  ends (MON_HANDOVER)
//   (the invocation returns once the old supervisor has ended)
//
// A new instance that finds no socket (an older program runs) or gets no complete
// answer stops the old one as before and starts from nothing. A supervisor whose new
// instance goes away before "TAKEN" keeps everything and starts a worker of its own.
// Messages are SOCK_SEQPACKET records; only the same user or root may ask.
//
// Threading: the supervisor's one thread, or the new instance's main thread before it
// has any other.
class instance_handover {
public:
    // The socket's path beside the pid file.
    static std::string socketPath(const std::string& pidFileDir, const char* moduleName);

    // ---- the running supervisor ---------------------------------------------
    // Listens at path, replacing what a previous instance left there; -1 on failure.
    static int listenAt(const std::string& path);
    // Accepts one connection on listener and reads its request, waiting at most
    // `wait`: the connection when it asks for a handover and its process may (the
    // same user, or root), with the asker's pid; -1 otherwise (closed).
    static int acceptRequest(int listener, std::chrono::milliseconds wait, pid_t& asker);
    // Sends the kept descriptors and the pid-file lock on conn, then waits up to
    // `wait` for "TAKEN". true: the new instance has everything and this one must end;
    // conn then stays open until this process ends, which is how the new instance
    // learns of that end. false: conn is closed.
    static bool give(int conn, const std::vector<supervisor_store::entry>& kept, int lockFd,
                     std::chrono::milliseconds wait);

    // ---- the new instance -------------------------------------------------------
    struct taken {
        int conn = -1;
        int lockFd = -1;
        std::vector<supervisor_store::entry> fds;
    };
    // Asks the supervisor listening at path to hand over, and waits at most `wait` for
    // all of it. false, with why, when none answers or the answer is incomplete (every
    // descriptor received is closed then).
    static bool request(const std::string& path, std::chrono::milliseconds wait, taken& out,
                        std::string& why);
    // Tells the old supervisor that everything is taken (the pid file names this
    // process by now), waits up to `wait` for it to end (its side of the connection
    // closes with it), and closes the connection.
    static void confirm(taken& t, std::chrono::milliseconds wait);
};
