#include "process_probe.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace client_test {

size_t ProcessProbe::entries(const std::string& dir) {
    size_t n = 0;
    std::error_code ec;
    // The error_code overloads make a directory that is gone, or goes during the walk, end the
    // loop instead of throwing; the count so far is returned.
    for (auto it = std::filesystem::directory_iterator(dir, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        ++n;
    }
    return n;
}

size_t ProcessProbe::pipeDescriptors(pid_t pid) {
    size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::error_code gone;
        if (std::filesystem::read_symlink(it->path(), gone).string().rfind("pipe:", 0) == 0) ++n;
    }
    return n;
}

size_t ProcessProbe::rssKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // In "VmRSS:    5120 kB" stoul skips the blanks and stops at the unit, which gives 5120.
        if (line.compare(0, 6, "VmRSS:") == 0) return std::stoul(line.substr(6));
    }
    return 0;
}

size_t ProcessProbe::closeWaitSockets(pid_t pid) {
    const std::set<std::string> inodes = socketInodes(std::to_string(pid));
    size_t n = 0;
    // The set holds an inode at most once, so the condition adds 1 or 0.
    for (const TcpSocket& s : tcpSockets()) n += s.state == "08" && inodes.count(s.inode);
    return n;
}

size_t ProcessProbe::connections(pid_t pid) {
    const std::set<std::string> inodes = socketInodes(std::to_string(pid));
    size_t n = 0;
    for (const TcpSocket& s : tcpSockets()) n += s.state != "0A" && inodes.count(s.inode);
    return n;
}

std::vector<ProcessProbe::TcpSocket> ProcessProbe::tcpSockets() {
    std::vector<TcpSocket> found;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
            // The send and receive queues are joined by a colon, and so are the timer and its
            // expiry, so each pair reads as one field.
            fields >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >>
                inode;
            const size_t colon = local.rfind(':');
            if (colon == std::string::npos) continue;
            // The port is hexadecimal: "0100007F:1F90" gives 8080.
            found.push_back(
                {static_cast<unsigned short>(std::stoul(local.substr(colon + 1), nullptr, 16)),
                 state, inode});
        }
    }
    return found;
}

std::set<std::string> ProcessProbe::socketInodes(const std::string& process) {
    std::set<std::string> inodes;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + process + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        // A descriptor closed since it was listed gives an empty target, which the next test
        // passes over.
        const std::string target = std::filesystem::read_symlink(it->path(), ec).string();
        // "socket:[12345]" has 14 characters; without the 8 in front and the closing bracket, 5
        // remain: "12345".
        if (target.compare(0, 8, "socket:[") == 0)
            inodes.insert(target.substr(8, target.size() - 9));
    }
    return inodes;
}

}  // namespace client_test
