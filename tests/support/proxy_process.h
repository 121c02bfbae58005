#pragma once

// Real proxy servers from Debian packages, started by a test on loopback with a
// configuration the test writes, and stopped again with the object:
//   tinyproxy  (HTTP CONNECT, optionally Basic authentication)
//   microsocks (SOCKS5, optionally user/password)
// The port a proxy listens on is read back from the kernel (/proc/net/tcp and the
// process's descriptors), never assumed: microsocks binds port 0 itself; tinyproxy
// cannot, so it is told a number from portForTheClient() and, when it fails to bind
// it (taken meanwhile), the next one is tried.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "port_for_the_client.h"
#include "wait_until.h"

#include <boost/filesystem.hpp>

extern char** environ;

class proxy_process {
public:
    enum kind_t { tinyproxy, microsocks };

    // Starts the proxy; user empty: no authentication. Throws std::runtime_error with
    // the proxy's own output when it cannot be started.
    proxy_process(kind_t kind, const std::string& user = "", const std::string& password = "")
        : pid(-1), boundPort(0) {
        dir = boost::filesystem::temp_directory_path() /
              boost::filesystem::unique_path("proxy-%%%%-%%%%");
        boost::filesystem::create_directories(dir);
        for (int tries = 0; tries < 20 && boundPort == 0; ++tries) {
            unsigned short wanted = 0;  // microsocks: the kernel's choice
            std::vector<std::string> args;
            if (kind == tinyproxy) {
                wanted = portForTheClient();
                const std::string conf = (dir / "tinyproxy.conf").string();
                std::ofstream f(conf);
                f << "Port " << wanted << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 50\n"
                  << "LogLevel Info\nLogFile \"" << (dir / "tinyproxy.log").string() << "\"\n";
                if (!user.empty()) f << "BasicAuth " << user << " " << password << "\n";
                args = {"tinyproxy", "-d", "-c", conf};
            } else {
                args = {"microsocks", "-i", "127.0.0.1", "-p", "0"};
                if (!user.empty()) args.insert(args.end(), {"-u", user, "-P", password});
            }
            spawn(args);
            boundPort = waitListening(wanted);
            if (boundPort == 0) stop();  // could not bind: try another port
        }
        if (boundPort == 0) {
            throw std::runtime_error(std::string(kind == tinyproxy ? "tinyproxy" : "microsocks") +
                                     " did not start: " + output());
        }
    }
    ~proxy_process() {
        stop();
        boost::system::error_code ignored;
        boost::filesystem::remove_all(dir, ignored);
    }
    proxy_process(const proxy_process&) = delete;
    proxy_process& operator=(const proxy_process&) = delete;

    unsigned short port() const { return boundPort; }
    // What the proxy wrote on its standard streams and in its log.
    std::string output() const {
        std::string all;
        for (const char* name : {"out.txt", "tinyproxy.log"}) {
            std::ifstream f((dir / name).string());
            std::stringstream ss;
            ss << f.rdbuf();
            all += ss.str();
        }
        return all;
    }

private:
    void spawn(const std::vector<std::string>& args) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        const std::string out = (dir / "out.txt").string();
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        // The test's own sockets (listening peers among them) stay out of the proxy:
        // it would keep them open, and its port would be hard to tell from theirs.
        posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
        std::vector<char*> argv;
        std::vector<std::string> copy = args;
        for (std::string& a : copy) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            pid = -1;
            throw std::runtime_error("cannot run " + args[0] + " (scripts/deps.sh installs it)");
        }
    }

    void stop() {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        int status = 0;
        if (waitUntil([this, &status] { return ::waitpid(pid, &status, WNOHANG) == pid; })) {
            pid = -1;
            return;
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        pid = -1;
    }

    // The port of a listening socket the process holds (wanted, when not 0); 0 when
    // the process ends first or nothing shows within 10 s.
    unsigned short waitListening(unsigned short wanted) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return 0;
            }
            const std::set<std::string> mine = socketInodes(std::to_string(pid));
            const std::set<std::string> ours = socketInodes("self");
            for (const auto& entry : listeningSockets()) {
                if (mine.count(entry.second) && !ours.count(entry.second) &&
                    (wanted == 0 || entry.first == wanted)) {
                    return entry.first;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return 0;
    }

    // The inodes of the sockets a process ("self" or a pid) holds.
    static std::set<std::string> socketInodes(const std::string& process) {
        std::set<std::string> inodes;
        boost::system::error_code ec;
        const std::string fds = "/proc/" + process + "/fd";
        for (boost::filesystem::directory_iterator it(fds, ec), end; !ec && it != end;
             it.increment(ec)) {
            char target[128] = {0};
            const ssize_t n = ::readlink(it->path().c_str(), target, sizeof(target) - 1);
            const std::string link(target, n > 0 ? static_cast<std::size_t>(n) : 0);
            if (link.compare(0, 8, "socket:[") == 0) inodes.insert(link.substr(8, link.size() - 9));
        }
        return inodes;
    }

    // (port, inode) of every listening TCP socket.
    static std::vector<std::pair<unsigned short, std::string>> listeningSockets() {
        std::vector<std::pair<unsigned short, std::string>> found;
        for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
            std::ifstream f(table);
            std::string line;
            std::getline(f, line);  // header
            while (std::getline(f, line)) {
                std::istringstream fields(line);
                std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
                fields >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >>
                    timeout >> inode;
                if (state != "0A") continue;  // LISTEN
                const std::size_t colon = local.rfind(':');
                if (colon == std::string::npos) continue;
                found.emplace_back(
                    static_cast<unsigned short>(std::stoul(local.substr(colon + 1), nullptr, 16)),
                    inode);
            }
        }
        return found;
    }

    boost::filesystem::path dir;
    pid_t pid;
    unsigned short boundPort;
};
