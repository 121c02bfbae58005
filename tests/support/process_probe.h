#pragma once

// A running process as /proc shows it.

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <sys/types.h>

namespace client_test {

// What the kernel says about a running process.
struct ProcessProbe {
    static size_t entries(const std::string& dir) {
        size_t n = 0;
        std::error_code ec;
        for (auto it = std::filesystem::directory_iterator(dir, ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
            ++n;
        }
        return n;
    }
    static size_t descriptors(pid_t pid) { return entries("/proc/" + std::to_string(pid) + "/fd"); }
    static size_t threads(pid_t pid) { return entries("/proc/" + std::to_string(pid) + "/task"); }
    // Resident memory in KiB, or 0 when the process is gone.
    static size_t rssKiB(pid_t pid) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.compare(0, 6, "VmRSS:") == 0) return std::stoul(line.substr(6));
        }
        return 0;
    }
    // The process's TCP sockets in CLOSE_WAIT: the peer has closed, the process not.
    static size_t closeWaitSockets(pid_t pid) {
        std::set<std::string> inodes;
        const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
        std::error_code ec;
        for (auto it = std::filesystem::directory_iterator(dir, ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
            const std::string target = std::filesystem::read_symlink(it->path(), ec).string();
            if (target.compare(0, 8, "socket:[") == 0)
                inodes.insert(target.substr(8, target.size() - 9));
        }
        size_t n = 0;
        for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
            std::ifstream in(table);
            std::string line;
            std::getline(in, line);  // heading
            while (std::getline(in, line)) {
                std::istringstream fields(line);
                std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
                fields >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >>
                    timeout >> inode;
                n += state == "08" && inodes.count(inode);
            }
        }
        return n;
    }
};

}  // namespace client_test
