// Daemon control: the verbs' actions, the pid file and its lock, the process tree
// read from /proc, and the open-file limit (util::chgFileNum, done by server_mgr).
//
// Everything here runs on the main thread before any other thread exists (fork and
// daemon() duplicate only the caller), except GetPTree, which only reads /proc and
// may run anywhere.
#include "process/util.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "process/instance_handover.h"
#include "process/reload_outcome.h"
#include "process/server_mgr.h"

namespace {

// The pid file path is kept to what the fixed-size buffers of other tools expect.
const std::size_t kMaxPidPath = 1023;
// Only this much of a pid file is ever looked at.
const std::size_t kMaxPidContent = 1022;
const int kLockAttempts = 6;
const char* const kLoosePidFolder = "refusing pid folder(%s): %s\n";
// How long --reload waits for the worker's answer: its main loop takes a signal
// within a second, and reading and checking the file takes milliseconds.
const std::chrono::milliseconds kReloadAnswerWait(5000);
// How long --restart waits for the running instance to hand over: its worker's
// freeze, bounded by the supervisor's 60 s before it kills a late worker, and the
// transfer.
const std::chrono::milliseconds kHandoverWait(75000);
// How long the new instance waits, once it has taken everything, for the old
// supervisor to end.
const std::chrono::milliseconds kHandoverConfirmWait(10000);

bool isDirectory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Reads at most max bytes of a small file; empty when it cannot be read.
std::string readSmallFile(const std::string& path, std::size_t max) {
    std::string out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[4096];
    while (out.size() < max) {
        const std::size_t want = std::min(sizeof(buf), max - out.size());
        const ssize_t n = ::read(fd, buf, want);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// One line of the process table: the parent and whether the process still runs
// (a zombie has ended; only its exit status waits to be collected).
struct ProcInfo {
    pid_t ppid;
    bool alive;
};

// Parses /proc/<pid>/stat: "pid (comm) state ppid ...". The command name may hold
// blanks and parentheses, so the fields are taken after its last ')'.
bool readProcStat(pid_t pid, ProcInfo& info) {
    const std::string stat = readSmallFile("/proc/" + std::to_string(pid) + "/stat", 1024);
    const std::string::size_type close = stat.rfind(')');
    if (close == std::string::npos) return false;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) return false;
    info.ppid = static_cast<pid_t>(ppid);
    info.alive = state != 'Z' && state != 'X' && state != 'x';
    return true;
}

// Every process (thread-group leader: /proc lists no other threads) by pid.
std::map<pid_t, ProcInfo> readProcTable() {
    std::map<pid_t, ProcInfo> table;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return table;
    while (struct dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || pid <= 0 || pid > INT_MAX) continue;
        ProcInfo info;
        if (readProcStat(static_cast<pid_t>(pid), info)) table[static_cast<pid_t>(pid)] = info;
    }
    ::closedir(dir);
    return table;
}

// The leading decimal number of a pid file, or -1. Pid 1 and this process are never
// an instance: signalling them would take down the host or ourselves.
pid_t leadingPid(const std::string& content) {
    std::size_t i = 0;
    while (i < content.size() && (content[i] == ' ' || content[i] == '\t')) ++i;
    long value = 0;
    std::size_t digits = 0;
    for (; i < content.size() && content[i] >= '0' && content[i] <= '9'; ++i, ++digits) {
        value = value * 10 + (content[i] - '0');
        if (value > INT_MAX) return -1;
    }
    if (digits == 0 || value <= 1 || value == ::getpid()) return -1;
    return static_cast<pid_t>(value);
}

bool processExists(pid_t pid) {
    std::set<pid_t> tree;
    return util::GetPTree(pid, tree);
}

// The kernel's name for the program a process runs: the last component of its
// executable's path, or, where that link cannot be read (another user's process
// without privilege), the command name, which the kernel cuts to 15 bytes.
bool executableNameIs(pid_t pid, const std::string& name) {
    if (name.empty()) return false;
    const std::string proc = "/proc/" + std::to_string(pid);
    char target[4096];
    const ssize_t n = ::readlink((proc + "/exe").c_str(), target, sizeof(target) - 1);
    if (n > 0) {
        std::string path(target, static_cast<std::size_t>(n));
        const std::string deleted = " (deleted)";
        if (path.size() > deleted.size() &&
            path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
            path.erase(path.size() - deleted.size());
        }
        return path.substr(path.rfind('/') + 1) == name;
    }
    std::string comm = readSmallFile(proc + "/comm", 64);
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    const std::size_t kCommMax = 15;
    return !comm.empty() && comm == name.substr(0, kCommMax);
}

// The older pid file form "digits(name)": an instance only while that process
// exists and runs the program of that exact name, which must be this program's own:
// only this program wrote that form. A name matched anywhere in a command line, or
// any program's name, would let a forged file point at any process, which --stop
// would then kill.
int olderFormPid(const std::string& content) {
    const std::string::size_type open = content.find('(');
    if (open == std::string::npos) return -1;
    const pid_t pid = leadingPid(content);
    if (pid <= 0 || !processExists(pid)) return -1;
    const std::string::size_type close = content.find(')', open + 1);
    if (close == std::string::npos) return -1;
    const std::string name = content.substr(open + 1, close - open - 1);
    if (!executableNameIs(::getpid(), name) || !executableNameIs(pid, name)) return -1;
    return pid;
}

bool hasArg(int argc, char* argv[], const char* verb) {
    for (int i = 1; i < argc; ++i) {
        if (argv[i] != nullptr && std::strcmp(argv[i], verb) == 0) return true;
    }
    return false;
}

// Runs this executable with "--stop", output discarded, and waits for it. The
// kernel's link to the running image is used so that a bare command name found
// through PATH works too.
void runOwnStop(const char* argv0) {
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) return;
    if (child == 0) {
        const int devnull = ::open("/dev/null", O_WRONLY);
        if (devnull >= 0) {
            ::dup2(devnull, STDOUT_FILENO);
            if (devnull != STDOUT_FILENO) ::close(devnull);
        }
        char stopVerb[] = "--stop";
        char self[] = "/proc/self/exe";
        char* args[] = {const_cast<char*>(argv0 != nullptr ? argv0 : self), stopVerb, nullptr};
        ::execv(self, args);
        if (argv0 != nullptr) ::execvp(argv0, args);
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

// The monitor log hears who asked for the stop that its supervisor records next;
// one that cannot be opened is no reason not to stop.
void noteControl(const char* moduleName, const char* verb, pid_t target) {
    const int log = util::OpenMonitorLog(util::MonitorLogPath(moduleName, false));
    if (log < 0) return;
    write_monitor_log(log, moduleName,
                      std::string("MON_CONTROL| pid=") + std::to_string(::getpid()) +
                          "| uid=" + std::to_string(::getuid()) + "| verb=" + verb +
                          "| target_pid=" + std::to_string(target) + "|");
    ::close(log);
}

[[noreturn]] void stopRunning(const std::string& pidFile, pid_t pid, const char* moduleName) {
    const int fd = ::open(pidFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        std::printf("failed to open pidfile.(%s).\n", pidFile.c_str());
        std::fflush(stdout);
        std::exit(1);
    }
    ::close(fd);
    // Another user's instance: every signal would fail, and waiting for it to end
    // would only end in the same failure 40 seconds later.
    if (::kill(pid, 0) != 0 && errno == EPERM) {
        std::fprintf(stderr, "failed to stop svr: no permission to signal process %d (%s)\n",
                     static_cast<int>(pid), std::strerror(EPERM));
        std::exit(1);
    }
    noteControl(moduleName, "--stop", pid);
    if (util::KillTree(pid, 40)) {
        ::unlink(pidFile.c_str());
        const std::string folder = pidFile.substr(0, pidFile.rfind('/'));
        ::unlink(instance_handover::socketPath(folder, moduleName).c_str());
        std::exit(0);
    }
    std::fprintf(stderr, "failed to stop svr\n");
    std::exit(1);
}

// --reload: SIGHUP to the instance the pid file names (the supervisor, which passes
// it on to its worker), or to $MAINPID under systemd (ExecReload=), then the worker's
// answer from its state folder, waited for a bounded time. Status 0 when the file was
// applied, or when there is no state folder to learn it from; 1 when it was refused
// (every problem on standard error), when no answer came, when no instance runs or
// it cannot be signalled.
[[noreturn]] void reloadRunning(pid_t pid, const char* moduleName, const std::string& folder) {
    if (pid < 0) {
        std::printf("%s is not running.\n", moduleName);
        std::fflush(stdout);
        std::exit(1);
    }
    const std::string answerPath = reload_outcome::pathIn(folder);
    const std::string before = reload_outcome::snapshot(answerPath);
    if (::kill(pid, SIGHUP) != 0) {
        const int err = errno;
        std::fprintf(stderr, "failed to reload svr: cannot signal process %d (%s)\n",
                     static_cast<int>(pid), std::strerror(err));
        std::exit(1);
    }
    std::printf("%s reload requested.\n", moduleName);
    std::fflush(stdout);
    if (answerPath.empty()) std::exit(0);
    reload_outcome::answer answer;
    if (!reload_outcome::await(answerPath, before, kReloadAnswerWait, answer)) {
        std::fprintf(stderr, "reload: no answer from process %d within %lld s (%s): see its log\n",
                     static_cast<int>(pid),
                     static_cast<long long>(kReloadAnswerWait.count() / 1000), answerPath.c_str());
        std::exit(1);
    }
    if (answer.applied) {
        std::printf("%s reload applied.\n", moduleName);
        std::fflush(stdout);
        std::exit(0);
    }
    for (const std::string& problem : answer.problems) {
        std::fprintf(stderr, "reload refused: %s\n", problem.c_str());
    }
    std::fprintf(stderr, "reload refused, the running settings stay\n");
    std::exit(1);
}

// daemon() as the handover needs it: the child leads a session of its own, and the
// invoking process ends with status 0 once the child has written to the returned
// pipe (or closed it by ending), or after a bound.
int detachWaiting(int nochdir, int noclose) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        std::puts("failed to demonize.");
        std::fflush(stdout);
        std::exit(1);
    }
    const pid_t child = ::fork();
    if (child < 0) {
        std::puts("failed to demonize.");
        std::fflush(stdout);
        std::exit(1);
    }
    if (child > 0) {
        ::close(ready[1]);
        struct pollfd p;
        p.fd = ready[0];
        p.events = POLLIN;
        p.revents = 0;
        while (::poll(&p, 1, static_cast<int>(kHandoverConfirmWait.count()) + 5000) < 0 &&
               errno == EINTR) {
        }
        ::_exit(0);
    }
    ::close(ready[0]);
    if (::setsid() < 0) std::exit(1);
    if (nochdir == 0 && ::chdir("/") != 0) std::exit(1);
    if (noclose == 0) {
        const int devnull = ::open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            ::dup2(devnull, STDIN_FILENO);
            ::dup2(devnull, STDOUT_FILENO);
            ::dup2(devnull, STDERR_FILENO);
            if (devnull > STDERR_FILENO) ::close(devnull);
        }
    }
    return ready[1];
}

// Takes the pid file lock (six tries, a second apart) and records this process in it.
int lockAndWritePid(const std::string& pidFile) {
    for (int attempt = 1; attempt <= kLockAttempts; ++attempt) {
        const int fd = util::GetFileLock(pidFile);
        if (fd >= 0) {
            const std::string pid = std::to_string(::getpid());
            if (::ftruncate(fd, 0) != 0 ||
                ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
                // The lock is what keeps the instance single; a short write only
                // leaves --stop unable to find us, which the text below makes visible.
                std::fprintf(stderr, "failed to write pid file(%s) errno=%d\n", pidFile.c_str(),
                             errno);
            }
            return fd;
        }
        std::fprintf(stderr, "failed to open pid file(%s) ret=%d\n", pidFile.c_str(), fd);
        if (attempt < kLockAttempts) util::sleepFor(std::chrono::seconds(1));
    }
    return -1;
}

// The folder that holds the pid file, and the folder above it, must not let another
// user replace the pid file (with a link to a file of theirs, or with a file that a
// process of theirs keeps locked), the way sshd refuses loose modes: a folder must
// be owned by root or by us and writable by nobody else, unless, above the pid
// folder, the sticky bit keeps others from renaming what is ours.
bool safeFolder(const std::string& path, bool isPidFolder, std::string& why) {
    struct stat st;
    if ((isPidFolder ? ::lstat(path.c_str(), &st) : ::stat(path.c_str(), &st)) != 0) {
        why = std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        why = "not a directory";
        return false;
    }
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
        why = "owned by another user";
        return false;
    }
    const bool looseOk = !isPidFolder && (st.st_mode & S_ISVTX) != 0;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !looseOk) {
        why = "writable by other users";
        return false;
    }
    return true;
}

[[noreturn]] void refuse(const char* format, const std::string& path, const std::string& why) {
    std::fprintf(stderr, format, path.c_str(), why.c_str());
    std::exit(1);
}

// What can fail in the detached process is tried before detaching, so that the
// shell gets status 1 and the reason instead of a 0 for a start that dies unseen.
void checkBeforeDetaching(const std::string& pidFileDir, const std::string& pidFile,
                          const char* moduleName, bool lockHandedOver) {
    if (!isDirectory(pidFileDir)) {
        refuse("failed to create pid folder(%s): %s\n", pidFileDir,
               std::strerror(errno != 0 ? errno : ENOTDIR));
    }
    const std::string monitorLog = util::MonitorLogPath(moduleName, false);
    const int log = util::OpenMonitorLog(monitorLog);
    if (log < 0) refuse("cannot open monitor log(%s): %s\n", monitorLog, std::strerror(errno));
    ::close(log);

    struct stat st;
    if (::lstat(pidFile.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        refuse("refusing pid file(%s): %s\n", pidFile, "it is a symbolic link");
    }
    // The lock came with the handover: the previous instance's, now ours.
    if (lockHandedOver) return;
    errno = 0;
    const int lock = util::GetFileLock(pidFile);
    if (lock == -1) refuse("pid file(%s) is %s\n", pidFile, "locked by another process");
    if (lock < 0) refuse("failed to open pid file(%s): %s\n", pidFile, std::strerror(errno));
    // Released here and taken again by the detached process: the window between is
    // covered by its six attempts.
    ::close(lock);
}

}  // namespace

bool util::PidFolderIsSafe(const std::string& pidDir, const char* moduleName, std::string& folder,
                           std::string& why) {
    // Only a folder that exists can be loose; a missing one is reported when it is made.
    const std::string pidFileDir = pidDir + "/pid_" + moduleName;
    if (!isDirectory(pidFileDir)) return true;
    folder = pidFileDir;
    if (!safeFolder(folder, true, why)) return false;
    folder = pidDir.empty() ? std::string("/") : pidDir;
    return safeFolder(folder, false, why);
}

int util::chgFileNum(unsigned n) { return server_mgr::chgFileNum(n); }

bool util::GetPTree(pid_t pid, std::set<pid_t>& tree) {
    tree.clear();
    if (pid <= 0) return false;
    const std::map<pid_t, ProcInfo> table = readProcTable();
    const auto root = table.find(pid);
    if (root == table.end() || !root->second.alive) return false;

    std::multimap<pid_t, pid_t> children;
    for (const auto& entry : table) children.emplace(entry.second.ppid, entry.first);

    std::vector<pid_t> pending{pid};
    while (!pending.empty()) {
        const pid_t current = pending.back();
        pending.pop_back();
        // insert() refusing a pid also guards against a cycle from pid reuse mid-scan.
        if (!tree.insert(current).second) continue;
        const auto range = children.equal_range(current);
        for (auto it = range.first; it != range.second; ++it) {
            if (table.at(it->second).alive) pending.push_back(it->second);
        }
    }
    return !tree.empty();
}

int util::GetFileLock(const std::string& path) {
    // Every failure leaves errno saying why: the callers print strerror(errno).
    if (path.empty()) {
        errno = ENOENT;
        return -2;
    }
    if (path.size() > kMaxPidPath) {
        errno = ENAMETOOLONG;
        return -3;
    }
    const std::string::size_type slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0 && !MakeDir(path.substr(0, slash))) return -4;
    // Close-on-exec: the lock must pass to the forked worker but never to a program
    // the worker runs, or that program would keep the instance "running".
    // Never through a link planted at the path: it would lock, empty and overwrite
    // the link's target.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return -3;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int util::GetFileLockPid(const std::string& path) {
    if (path.empty() || path.size() > kMaxPidPath) return -1;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return -1;

    std::string content;
    char buf[kMaxPidContent];
    while (content.size() < kMaxPidContent) {
        const ssize_t n = ::read(fd, buf, kMaxPidContent - content.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        content.append(buf, static_cast<std::size_t>(n));
    }

    int result = -1;
    if (!content.empty()) {
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) {
                const pid_t pid = leadingPid(content);
                if (pid > 0 && processExists(pid)) result = pid;
            }
        } else {
            ::flock(fd, LOCK_UN);
            result = olderFormPid(content);
        }
    }
    ::close(fd);
    return result;
}

bool util::KillTree(pid_t pid, unsigned timeoutSec, unsigned killPauseMs) {
    if (pid == 0) return true;
    std::set<pid_t> tree;
    if (!GetPTree(pid, tree)) return true;

    ::kill(pid, SIGINT);
    for (const pid_t member : tree) ::kill(member, SIGINT);

    const unsigned long checks = static_cast<unsigned long>(timeoutSec) * 10;
    for (unsigned long i = 0; i < checks && !tree.empty(); ++i) {
        std::set<pid_t> probe;
        if (!GetPTree(*tree.begin(), probe)) tree.erase(tree.begin());
        util::sleepFor(std::chrono::milliseconds(100));
    }
    if (tree.empty()) return true;

    // A survivor of SIGINT may be a supervisor that keeps forking replacements for
    // the workers that did end. Freeze the survivors first, then take in whatever
    // they forked meanwhile, so that no new worker outlives the kill as an orphan.
    for (const pid_t member : tree) ::kill(member, SIGSTOP);
    std::set<pid_t> everything = tree;
    for (const pid_t member : tree) {
        std::set<pid_t> sub;
        if (GetPTree(member, sub)) everything.insert(sub.begin(), sub.end());
    }
    for (const pid_t member : everything) ::kill(member, SIGKILL);
    util::sleepFor(std::chrono::milliseconds(killPauseMs));
    for (const pid_t member : everything) {
        std::set<pid_t> probe;
        if (GetPTree(member, probe)) return false;
    }
    return true;
}

bool util::SvrStdInit(int argc, char* argv[], const std::string& pidDir, const char* moduleName,
                      const char* moduleText, int nochdir, int noclose) {
    if (argc <= 0 || argv == nullptr || moduleName == nullptr || moduleText == nullptr) {
        return false;
    }
    if (hasArg(argc, argv, "--debug") || hasArg(argc, argv, "-d")) return true;

    // Under systemd (ExecReload=) the main process is named, and it has no pid file.
    const char* mainPid = std::getenv("MAINPID");
    if (hasArg(argc, argv, "--reload") && mainPid != nullptr && *mainPid != '\0') {
        char* end = nullptr;
        const long named = std::strtol(mainPid, &end, 10);
        const bool valid = *end == '\0' && named > 0 && named <= INT_MAX;
        reloadRunning(valid ? static_cast<pid_t>(named) : -1, moduleName,
                      StateFolder(pidDir, moduleName, true));
    }

    // Writable by us alone, whatever the umask: see safeFolder.
    if (!pidDir.empty() && !isDirectory(pidDir)) ::mkdir(pidDir.c_str(), 0755);
    const std::string pidFileDir = pidDir + "/pid_" + moduleName;
    if (!isDirectory(pidFileDir)) ::mkdir(pidFileDir.c_str(), 0755);
    const std::string pidFile = pidFileDir + "/" + moduleName + ".pid";

    std::string loose, why;
    if (!PidFolderIsSafe(pidDir, moduleName, loose, why)) refuse(kLoosePidFolder, loose, why);

    // A pid file we may not read belongs to another user's instance: saying nothing
    // would report a stop that did not happen.
    if (hasArg(argc, argv, "--stop") || hasArg(argc, argv, "--reload")) {
        const int probe = ::open(pidFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (probe >= 0) {
            ::close(probe);
        } else if (errno == EACCES || errno == EPERM) {
            refuse(hasArg(argc, argv, "--stop") ? "failed to stop svr: cannot read pid file(%s): %s\n"
                                                : "failed to reload svr: cannot read pid file(%s): %s\n",
                   pidFile, std::strerror(errno));
        }
    }

    const int running = GetFileLockPid(pidFile);
    const std::string handoverPath = instance_handover::socketPath(pidFileDir, moduleName);
    instance_handover::taken handedOver;
    bool tookOver = false;
    if (hasArg(argc, argv, "--reload")) {
        reloadRunning(running, moduleName, StateFolder(pidDir, moduleName, false));
    }
    if (running >= 0) {
        if (hasArg(argc, argv, "--restart")) {
            std::printf("stopping %s...\n", moduleName);
            std::fflush(stdout);
            noteControl(moduleName, "--restart", running);
            // The running instance hands its ports, its tunnels and its lock over; one
            // that cannot (an older program, or a failure) is stopped as before.
            std::string why;
            RaiseFileLimitForHandover();
            tookOver = instance_handover::request(handoverPath, kHandoverWait, handedOver, why);
            if (!tookOver) runOwnStop(argv[0]);
            std::printf("%s stopped.\n", moduleName);
            std::fflush(stdout);
        } else if (hasArg(argc, argv, "--stop")) {
            stopRunning(pidFile, running, moduleName);
        } else {
            std::printf("*** %s is running.\n", moduleName);
            std::fflush(stdout);
            std::exit(1);
        }
    } else if (hasArg(argc, argv, "--stop")) {
        std::exit(0);
    } else if (!hasArg(argc, argv, "--start") && !hasArg(argc, argv, "--restart")) {
        std::puts("not found param --start/--restart/--debug");
        std::fflush(stdout);
        std::exit(1);
    }

    checkBeforeDetaching(pidFileDir, pidFile, moduleName, tookOver);

    // daemon() forks: anything still buffered would otherwise be written twice.
    std::fflush(nullptr);
    // Started as a terminal's session leader, the parent's exit hangs up the terminal,
    // and the kernel sends SIGHUP to the child if it has not yet left the session:
    // ignored until the child is in its own session, then as before (an ignored
    // SIGHUP is not kept pending).
    struct sigaction hangup;
    std::memset(&hangup, 0, sizeof(hangup));
    hangup.sa_handler = SIG_IGN;
    struct sigaction before;
    ::sigaction(SIGHUP, &hangup, &before);
    // After a handover the invocation returns only once the old instance has ended,
    // so that whoever ran --restart (an upgrade's postinst) finds one instance.
    const int ready = tookOver ? detachWaiting(nochdir, noclose) : -1;
    if (!tookOver && ::daemon(nochdir, noclose) != 0) {
        std::puts("failed to demonize.");
        std::fflush(stdout);
        std::exit(1);
    }
    ::sigaction(SIGHUP, &before, nullptr);

    // The descriptor stays open for the life of the supervisor and its workers: the
    // lock lives exactly as long as it does (or until the supervisor hands it on).
    int lock = -1;
    if (tookOver) {
        // The old supervisor waits for this: the pid file names us before it ends, so
        // there is always a live instance behind the locked file.
        lock = handedOver.lockFd;
        const std::string pid = std::to_string(::getpid());
        if (::ftruncate(lock, 0) != 0 ||
            ::pwrite(lock, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
            std::fprintf(stderr, "failed to write pid file(%s) errno=%d\n", pidFile.c_str(), errno);
        }
        instance_handover::confirm(handedOver, kHandoverConfirmWait);
        if (ready >= 0) {
            const char done = 'R';
            (void)!::write(ready, &done, 1);
            ::close(ready);
        }
    } else {
        lock = lockAndWritePid(pidFile);
        if (lock < 0) std::exit(1);
    }
    PrepareSupervisor(lock, handoverPath, std::move(handedOver.fds), tookOver ? running : 0);

    MonitorSelf(argc, argv, moduleName, 2);
    return true;
}

std::string util::StateFolder(const std::string& pidDir, const char* moduleName, bool foreground) {
    if (!foreground) return pidDir + "/pid_" + (moduleName != nullptr ? moduleName : "");
    // The first of the unit's runtime directories, when it has any.
    const char* runtime = std::getenv("RUNTIME_DIRECTORY");
    if (runtime == nullptr || *runtime == '\0') return std::string();
    const std::string all(runtime);
    return all.substr(0, all.find(':'));
}
