#pragma once

// A private copy of the built client program in a fresh temporary directory, with
// its client.conf, so that the pid file, the monitor log and the logs of one test
// never meet another's. Runs the copy with bounded waits, optionally with the
// development gate for its workers to log in to, and, on destruction, ends whatever
// instance and gate it left behind.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "closed_port.h"
#include "util.h"
#include "wait_until.h"

namespace client_test {

// Result of one finished invocation.
struct RunResult {
    int status = -1;  // exit status, or -1 when it had to be killed
    std::string out;
    std::string err;
    std::string outPath;  // a daemon goes on writing here after the invocation ends
};

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class ClientSandbox {
public:
    // Until a gate runs, the configured gate port refuses every connection.
    ClientSandbox() : port(noGate.port()) {
        char pattern[] = "/tmp/client-sandbox-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        if (made == nullptr) throw std::runtime_error("mkdtemp failed");
        dir = made;
        std::filesystem::copy_file(CLIENT_BIN_DIR "/client", exe());
        std::filesystem::permissions(exe(), std::filesystem::perms::owner_all);
    }

    ~ClientSandbox() {
        stopLeftovers();
        stopGate();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    ClientSandbox(const ClientSandbox&) = delete;
    ClientSandbox& operator=(const ClientSandbox&) = delete;

    std::string exe() const { return dir + "/client"; }
    std::string pidFile() const { return dir + "/run/pid_client/client.pid"; }
    std::string monitorLog() const { return readFile(dir + "/client_monitor.log"); }
    std::string startOutput() const { return readFile(dir + "/start.out"); }

    // Everything the workers logged (all log files of the stem).
    std::string workerLog() const {
        std::string all;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(dir + "/logs", ec)) {
            all += readFile(entry.path().string());
        }
        return all;
    }

    void writeConfig() {
        writeFile(dir + "/client.conf",
                  "[default]\nlog_dir_path_linux=" + dir + "/logs/\nlog_file_name=client\n"
                  "pid_path=" + dir + "/run\n[server]\ngatesvrip=127.0.0.1\ngatesvrport=" +
                      std::to_string(port) + "\n");
    }

    // Starts the copy with args in the sandbox; stdin from stdinText, stdout and
    // stderr to files (a daemon keeps them, so they must not be pipes we drain).
    pid_t spawn(const std::vector<std::string>& args, const std::string& stdinText,
                const std::string& outName, const std::string& errName) {
        const std::string inPath = dir + "/" + outName + ".in";
        writeFile(inPath, stdinText);
        std::vector<std::string> all{exe()};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        const std::string outPath = dir + "/" + outName;
        const std::string errPath = dir + "/" + errName;
        const pid_t pid = ::fork();
        if (pid == 0) {
            // The test runner may ignore these; the program must start as from a shell.
            ::signal(SIGINT, SIG_DFL);
            ::signal(SIGTERM, SIG_DFL);
            if (::chdir(dir.c_str()) != 0) ::_exit(126);
            const int in = ::open(inPath.c_str(), O_RDONLY);
            const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (in < 0 || out < 0 || err < 0) ::_exit(126);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(err, 2);
            if (runAs > 0 && (::setgid(runAs) != 0 || ::setuid(runAs) != 0)) ::_exit(125);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        return pid;
    }

    // Waits for pid (a child of the test) to end; kills it after timeout.
    static int waitExit(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        int status = 0;
        const bool ended = waitUntil(
            [&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, timeout);
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // One invocation to its end. Each call gets fresh output files.
    RunResult run(const std::vector<std::string>& args, const std::string& stdinText = "") {
        const std::string name = "run" + std::to_string(++runs);
        RunResult result;
        result.status = waitExit(spawn(args, stdinText, name + ".out", name + ".err"));
        result.out = readFile(dir + "/" + name + ".out");
        result.err = readFile(dir + "/" + name + ".err");
        result.outPath = dir + "/" + name + ".out";
        return result;
    }

    // --start with credentials, then waits until the worker has logged its start
    // (and, with a gate, logged in). Its output (and later the workers') collects in start.out.
    bool startDaemon(const std::vector<std::string>& args = {"--start", "alice", "s3cret"}) {
        const pid_t pid = spawn(args, "", "start.out", "start.err");
        if (waitExit(pid) != 0) return false;
        return waitUntil([&] {
            return workerPid() > 0 && workerLog().find("client start|") != std::string::npos &&
                   (gatePid <= 0 || startOutput().find("login successful.") != std::string::npos);
        });
    }

    // Runs the development gate with the given users (name, password), so that workers
    // log in and stay up. No mappings. The gate binds a port of its own choosing and
    // reports it; that becomes the sandbox's gate port, also in a client.conf written
    // before (other lines of it as they are).
    bool startGate(const std::vector<std::pair<std::string, std::string>>& users) {
        std::string ini = "[gate]\nlisten_ip=127.0.0.1\nlisten_port=0\nrelay_ip=127.0.0.1\n";
        ini += "relay_port=" + std::to_string(noGate.port()) + "\n";
        for (const auto& user : users) {
            ini += "[user." + user.first + "]\npassword_md5=" + util::getmd5(user.second) + "\n";
        }
        writeFile(dir + "/shellgate.ini", ini);
        const std::string out = dir + "/shellgate.out";
        std::string exe = CLIENT_BIN_DIR "/devgate";
        std::string flag = "-c";
        std::string config = dir + "/shellgate.ini";
        char* argv[] = {&exe[0], &flag[0], &config[0], nullptr};
        gatePid = ::fork();
        if (gatePid == 0) {
            const int in = ::open("/dev/null", O_RDONLY);
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (in < 0 || fd < 0) ::_exit(126);
            ::dup2(in, 0);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::execv(argv[0], argv);
            ::_exit(127);
        }
        const std::string banner = "devgate listening on ";
        if (!waitUntil([&] { return gateOutput().find('\n') != std::string::npos; })) return false;
        const std::string first = gateOutput().substr(0, gateOutput().find('\n'));
        if (first.rfind(banner, 0) != 0) return false;
        const int old = port;
        port = std::atoi(first.substr(first.rfind(':') + 1).c_str());
        std::string conf = readFile(dir + "/client.conf");
        const std::string line = "gatesvrport=" + std::to_string(old) + "\n";
        const size_t at = conf.find(line);
        if (at != std::string::npos) {
            conf.replace(at, line.size(), "gatesvrport=" + std::to_string(port) + "\n");
            writeFile(dir + "/client.conf", conf);
        }
        return port > 0;
    }
    std::string gateOutput() const { return readFile(dir + "/shellgate.out"); }

    // The supervisor recorded in the locked pid file, or -1.
    pid_t supervisorPid() const { return util::GetFileLockPid(pidFile()); }

    // The supervisor's one child, or -1 while there is none (or more than one).
    pid_t workerPid() const {
        const pid_t supervisor = supervisorPid();
        std::set<pid_t> tree;
        if (supervisor <= 0 || !util::GetPTree(supervisor, tree) || tree.size() != 2) return -1;
        tree.erase(supervisor);
        return *tree.begin();
    }

    static bool alive(pid_t pid) {
        std::set<pid_t> tree;
        return util::GetPTree(pid, tree);
    }

    // Before port, which starts as its number.
    ClosedPort noGate;
    std::string dir;
    int port;
    // A user id the invocations run as (0: as the test).
    uid_t runAs = 0;

private:
    void stopLeftovers() {
        const pid_t supervisor = supervisorPid();
        if (supervisor > 0) util::KillTree(supervisor, 3, 200);
    }

    void stopGate() {
        if (gatePid <= 0) return;
        ::kill(gatePid, SIGTERM);
        waitExit(gatePid, std::chrono::seconds(5));
        gatePid = -1;
    }

    int runs = 0;
    pid_t gatePid = -1;
};

}  // namespace client_test
