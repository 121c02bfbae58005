#pragma once

// Real proxy servers from Debian packages, started by a test on loopback with a
// configuration the test writes, and stopped again with the object:
//   tinyproxy  (HTTP CONNECT, optionally Basic authentication)
//   microsocks (SOCKS5, optionally user/password)
// The port a proxy listens on is read back from the kernel (/proc/net/tcp and the
// process's descriptors), never assumed: microsocks binds port 0 itself; tinyproxy
// cannot, so a port is picked at random and, when tinyproxy fails to bind it (taken
// meanwhile), another one is tried.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "process_probe.h"

#include <boost/filesystem.hpp>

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
        std::mt19937 random{std::random_device{}()};
        for (int tries = 0; tries < 20 && boundPort == 0; ++tries) {
            unsigned short wanted = 0;  // microsocks: the kernel's choice
            std::vector<std::string> args;
            if (kind == tinyproxy) {
                wanted = static_cast<unsigned short>(20000 + random() % 30000);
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
        client_test::ChildOptions options;
        options.stdoutPath = (dir / "out.txt").string();
        try {
            pid = client_test::spawnChild(args, options);
        } catch (const std::runtime_error& e) {
            pid = -1;
            throw std::runtime_error(std::string(e.what()) + " (scripts/deps.sh installs it)");
        }
    }

    void stop() {
        if (pid <= 0) return;
        client_test::stopChild(pid, std::chrono::seconds(5));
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
            using client_test::ProcessProbe;
            const std::set<std::string> mine = ProcessProbe::socketInodes(std::to_string(pid));
            const std::set<std::string> ours = ProcessProbe::socketInodes("self");
            for (const ProcessProbe::TcpSocket& s : ProcessProbe::tcpSockets()) {
                if (s.state == "0A" && mine.count(s.inode) && !ours.count(s.inode) &&
                    (wanted == 0 || s.localPort == wanted)) {
                    return s.localPort;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return 0;
    }

    boost::filesystem::path dir;
    pid_t pid;
    unsigned short boundPort;
};
