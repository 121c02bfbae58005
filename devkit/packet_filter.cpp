#include "packet_filter.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// Combined with the process id, this keeps table names apart: the first two objects of process
// 1234 get faultproxy_1234_0 and faultproxy_1234_1.
std::atomic<unsigned> nextTable{0};

std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

packet_filter::packet_filter()
    : table("faultproxy_" + std::to_string(::getpid()) + "_" + std::to_string(nextTable++)),
      created(false) {}

packet_filter::~packet_filter() { clear(); }

bool packet_filter::available(std::string& why) {
    // Creating and deleting a scratch table proves both the program and the privilege.
    const std::string probe = "faultproxy_probe_" + std::to_string(::getpid());
    if (runNft("add table inet " + probe + "\ndelete table inet " + probe + "\n", why)) return true;
    why = "no usable nftables (the nft program and CAP_NET_ADMIN are needed): " + why;
    return false;
}

void packet_filter::removeStale() {
    std::string listing;
    std::string ignored;
    if (!runNft("list tables\n", ignored, &listing)) return;
    std::istringstream lines(listing);
    std::string line;
    const std::string prefix = "table inet ";
    while (std::getline(lines, line)) {
        // faultproxy_<pid>_<n>, or the probe's faultproxy_probe_<pid>
        if (line.compare(0, prefix.size() + 11, prefix + "faultproxy_") != 0) continue;
        const std::string name = line.substr(prefix.size());
        const std::size_t digits = name.find_first_of("0123456789");
        if (digits == std::string::npos) continue;
        const long pid = std::strtol(name.c_str() + digits, nullptr, 10);
        if (pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        // One at a time: another process may have deleted the same table first.
        runNft("delete table inet " + name + "\n", ignored);
    }
}

bool packet_filter::dropConnection(unsigned short portA, unsigned short portB, std::string& error) {
    std::ostringstream script;
    // Both directions arrive at the same input hook on loopback, so each needs its own rule. For
    // ports 5000 and 6000, one matches 5000 to 6000 and the other 6000 to 5000.
    script << "add rule inet " << table << " input tcp sport " << portA << " tcp dport " << portB
           << " drop\n"
           << "add rule inet " << table << " input tcp sport " << portB << " tcp dport " << portA
           << " drop\n";
    return addRules(script.str(), error);
}

bool packet_filter::dropTo(const std::string& address, unsigned short port, std::string& error) {
    const char* family = address.find(':') != std::string::npos ? "ip6" : "ip";
    return addRules("add rule inet " + table + " input " + family + " daddr " + address +
                        " tcp dport " + std::to_string(port) + " drop\n",
                    error);
}

bool packet_filter::addRules(const std::string& rules, std::string& error) {
    std::ostringstream script;
    if (!created) {
        removeStale();
        // The input hook sees loopback segments after the sender has counted them as
        // sent: to the sender they are lost in the network, not refused locally.
        script << "add table inet " << table << "\n"
               << "add chain inet " << table
               << " input { type filter hook input priority -300; }\n";
    }
    script << rules;
    if (!runNft(script.str(), error)) return false;
    created = true;
    return true;
}

void packet_filter::clear() {
    // Without a table there is nothing to delete. Resetting created below lets the object be used
    // again.
    if (!created) return;
    std::string ignored;
    runNft("delete table inet " + table + "\n", ignored);
    created = false;
}

bool packet_filter::runNft(const std::string& script, std::string& error, std::string* printed) {
    char scriptPath[] = "/tmp/faultproxy-nft-XXXXXX";
    const int fd = ::mkstemp(scriptPath);
    if (fd < 0) {
        error = "cannot create a temporary file";
        return false;
    }
    const bool written =
        ::write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size());
    ::close(fd);
    const std::string outPath = std::string(scriptPath) + ".out";

    // posix_spawn rather than system(): callers have threads, and no shell is needed.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::string program = "nft";
    std::string flag = "-f";
    std::string file = scriptPath;
    char* argv[] = {&program[0], &flag[0], &file[0], nullptr};
    pid_t pid = -1;
    int status = -1;
    const int spawned = written ? posix_spawnp(&pid, "nft", &actions, nullptr, argv, environ) : -1;
    posix_spawn_file_actions_destroy(&actions);
    if (spawned == 0) {
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    const std::string output = readAll(outPath);
    ::unlink(scriptPath);
    ::unlink(outPath.c_str());
    if (spawned != 0) {
        error = "cannot run nft";
        return false;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error = output.empty() ? "nft failed" : output;
        while (!error.empty() && error.back() == '\n') error.pop_back();
        return false;
    }
    if (printed) *printed = output;
    return true;
}
