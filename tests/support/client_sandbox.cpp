/*
 * Gives a test its own client binary, configuration and output files in one temporary directory,
 * and starts processes there through spawnChild. Callers write client.conf with writeConfig, then
 * use run for an invocation that ends or startDaemon for one that leaves a supervisor and worker
 * behind. The daemon is no child of the test, so it is found again through the locked pid file and
 * the process tree. The field port ties the parts together: it starts as a refusing port, and
 * startGate changes it, along with a configuration already written.
 */
#include "client_sandbox.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <stdexcept>

#include "child_process.h"
#include "process/util.h"
#include "wait_until.h"

namespace client_test {

// Until a gate runs, the configured gate port refuses every connection.
ClientSandbox::ClientSandbox() : port(noGate.port()) {
    // A writable array, because mkdtemp replaces the X's in place.
    char pattern[] = "/tmp/client-sandbox-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = made;
    std::filesystem::copy_file(CLIENT_BIN_DIR "/client", exe());
    std::filesystem::permissions(exe(), std::filesystem::perms::owner_all);
}

// Processes end before the directory goes: the supervisor is found through the pid file in it. The
// error_code overload keeps a failed removal from throwing out of the destructor.
ClientSandbox::~ClientSandbox() {
    stopLeftovers();
    stopGate();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

// Files are joined in directory order, which is unspecified, so search this text but don't read it
// as a timeline. A missing logs directory gives an empty string.
std::string ClientSandbox::workerLog() const {
    std::string all;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir + "/logs", ec)) {
        all += readFile(entry.path().string());
    }
    return all;
}

// Uses port as it is now. The text ends inside [server] with a newline, so a line appended later
// belongs to that section.
void ClientSandbox::writeConfig() {
    writeFile(dir + "/client.conf", "[default]\nlog_dir_path_linux=" + dir +
                                        "/logs/\nlog_file_name=client\n"
                                        "pid_path=" +
                                        dir + "/run\n[server]\ngatesvrip=127.0.0.1\ngatesvrport=" +
                                        std::to_string(port) + "\n");
}

pid_t ClientSandbox::spawn(const std::vector<std::string>& args, const std::string& stdinText,
                           const std::string& outName, const std::string& errName) {
    ChildOptions options;
    options.stdinPath = dir + "/" + outName + ".in";
    writeFile(options.stdinPath, stdinText);
    options.stdoutPath = dir + "/" + outName;
    options.stderrPath = dir + "/" + errName;
    options.dir = dir;
    options.runAs = runAs;
    options.env = env;
    // Run as root, the check (`-t`, and a reload's) reads paths as the package's user
    // where the machine has one, and the sandbox is the test's alone: unless a test
    // names the user, the check reads them as the user the invocation runs as, the
    // same on every machine.
    const bool named = std::any_of(env.begin(), env.end(), [](const std::string& e) {
        return e.rfind("CLIENT_CHECK_USER=", 0) == 0;
    });
    if (!named) {
        // A uid without an account entry adds no variable.
        const passwd* user = ::getpwuid(runAs != 0 ? runAs : ::geteuid());
        if (user != nullptr) options.env.push_back("CLIENT_CHECK_USER=" + std::string(user->pw_name));
    }
    std::vector<std::string> all{exe()};
    all.insert(all.end(), args.begin(), args.end());
    return spawnChild(all, options);
}

int ClientSandbox::waitExit(pid_t pid, std::chrono::milliseconds timeout) {
    return waitChild(pid, timeout);
}

RunResult ClientSandbox::run(const std::vector<std::string>& args, const std::string& stdinText) {
    // spawn appends to its output files, so a reused name would mix two runs; the counter gives
    // run1, run2 and so on.
    const std::string name = "run" + std::to_string(++runs);
    RunResult result;
    result.status = waitExit(spawn(args, stdinText, name + ".out", name + ".err"));
    result.out = readFile(dir + "/" + name + ".out");
    result.err = readFile(dir + "/" + name + ".err");
    result.outPath = dir + "/" + name + ".out";
    return result;
}

bool ClientSandbox::startDaemon(const std::vector<std::string>& args) {
    const pid_t pid = spawn(args, "", "start.out", "start.err");
    // The launching process must exit with 0 first; what it leaves running is then watched through
    // the pid file and logs.
    if (waitExit(pid) != 0) return false;
    return waitUntil([&] {
        return workerPid() > 0 && workerLog().find("client start|") != std::string::npos &&
               (gatePid <= 0 || startOutput().find("login successful.") != std::string::npos);
    });
}

bool ClientSandbox::startGate(const std::vector<std::pair<std::string, std::string>>& users) {
    std::string ini = "[gate]\nlisten_ip=127.0.0.1\nlisten_port=0\nrelay_ip=127.0.0.1\n";
    // The gate is told of the same refusing port as its relay, since none is started here.
    ini += "relay_port=" + std::to_string(noGate.port()) + "\n";
    for (const auto& user : users) {
        ini += "[user." + user.first + "]\npassword_md5=" + util::getmd5(user.second) + "\n";
    }
    writeFile(dir + "/shellgate.ini", ini);
    ChildOptions options;
    options.stdoutPath = dir + "/shellgate.out";
    // Empties the file, as the child only appends: the banner of an earlier gate would otherwise
    // be taken for this one's.
    writeFile(options.stdoutPath, "");
    gatePid = spawnChild({CLIENT_BIN_DIR "/devgate", "-c", dir + "/shellgate.ini"}, options);
    const std::string banner = "devgate listening on ";
    // Waiting for the newline keeps a half-written port number from being parsed.
    if (!waitUntil([&] { return gateOutput().find('\n') != std::string::npos; })) return false;
    const std::string first = gateOutput().substr(0, gateOutput().find('\n'));
    if (first.rfind(banner, 0) != 0) return false;
    const int old = port;
    port = std::atoi(first.substr(first.rfind(':') + 1).c_str());
    std::string conf = readFile(dir + "/client.conf");
    // The newline is part of the search, so port 4012 cannot match inside 40123. Without a match
    // the file stays as it is, and a later writeConfig uses the new port.
    const std::string line = "gatesvrport=" + std::to_string(old) + "\n";
    const size_t at = conf.find(line);
    if (at != std::string::npos) {
        conf.replace(at, line.size(), "gatesvrport=" + std::to_string(port) + "\n");
        writeFile(dir + "/client.conf", conf);
    }
    return port > 0;
}

pid_t ClientSandbox::supervisorPid() const { return util::GetFileLockPid(pidFile()); }

pid_t ClientSandbox::workerPid() const {
    const pid_t supervisor = supervisorPid();
    std::set<pid_t> tree;
    // The tree counts the supervisor itself, so two entries mean exactly one worker. During a
    // worker's replacement this can be -1 for a moment, so callers poll.
    if (supervisor <= 0 || !util::GetPTree(supervisor, tree) || tree.size() != 2) return -1;
    tree.erase(supervisor);
    return *tree.begin();
}

bool ClientSandbox::alive(pid_t pid) {
    std::set<pid_t> tree;
    return util::GetPTree(pid, tree);
}

void ClientSandbox::stopLeftovers() {
    const pid_t supervisor = supervisorPid();
    if (supervisor > 0) util::KillTree(supervisor, 3, 200);
}

void ClientSandbox::stopGate() {
    if (gatePid <= 0) return;
    stopChild(gatePid, std::chrono::seconds(5));
    // Marks the gate as gone, so that a second call does not signal a reaped pid.
    gatePid = -1;
}

}  // namespace client_test
