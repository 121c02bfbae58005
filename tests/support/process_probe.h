#pragma once

// A running process as /proc shows it.

#include <sys/types.h>

#include <cstddef>
#include <set>
#include <string>
#include <vector>

namespace client_test {

// What the kernel says about a running process.
struct ProcessProbe {
    // Entries of a directory (of /proc), 0 when it is gone.
    static size_t entries(const std::string& dir);
    static size_t descriptors(pid_t pid) { return entries("/proc/" + std::to_string(pid) + "/fd"); }
    // Those of them that are pipe ends.
    static size_t pipeDescriptors(pid_t pid);
    static size_t threads(pid_t pid) { return entries("/proc/" + std::to_string(pid) + "/task"); }
    // Resident memory in KiB, or 0 when the process is gone.
    static size_t rssKiB(pid_t pid);
    // The process's TCP sockets in CLOSE_WAIT: the peer has closed, the process not.
    static size_t closeWaitSockets(pid_t pid);
    // The process's TCP sockets that are not listening: its connections, in any state.
    static size_t connections(pid_t pid);

    // One socket of the kernel's TCP tables (/proc/net/tcp and tcp6).
    struct TcpSocket {
        unsigned short localPort;
        std::string state;  // "0A": listening, "08": close-wait
        std::string inode;
    };
    static std::vector<TcpSocket> tcpSockets();
    // The inodes of the sockets a process ("self" or a pid) holds.
    static std::set<std::string> socketInodes(const std::string& process);
};

}  // namespace client_test
