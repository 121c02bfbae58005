// The supervisor: forks the worker, waits for it to end and forks the next one,
// recording each step in the monitor log beside the executable.
//
// Threading: the supervisor is single-threaded. The only code that runs out of
// line are the signal handlers: SigChld only writes to a pipe that wakes the wait
// (and saves errno), so that the worker is always collected by the wait that
// records its status; the forwarding handlers look at the worker without
// collecting it. Finished children other than the worker are collected before
// each fork.
//
// A worker ends with its supervisor: it asks the kernel for SIGINT when its parent
// dies, the signal that --stop sends, so that it ends the same way. SIGINT or SIGTERM
// to the supervisor (--stop sends both it and the worker SIGINT) is passed on to the
// worker as SIGINT; the supervisor waits for the worker's end, records it with its
// status and cause, and ends after it. A worker whose first login fails says so on a
// pipe before it exits, and the supervisor then backs off. How long
// it waits before each worker is decided in one place (restart_backoff::nextPause).
//
// The supervisor is also its workers' file-descriptor store (supervisor_store): a
// worker hands it each listening port as it opens it, so that a worker that dies
// leaves its ports listening and the next one takes them over (the connections made
// meanwhile wait in the accept queue). At a --restart the new instance asks on the
// handover socket (instance_handover); the supervisor then has its worker hand over
// (SIGTERM: it freezes its tunnels into the store and exits), and passes everything,
// with the pid file's lock, to the new instance, and ends.
//
// The wait for the worker is a poll over the store, the handover socket and a pipe
// that SigChld writes to, each followed by a non-blocking wait for the worker.
#include "process/util.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "process/instance_handover.h"
#include "process/restart_backoff.h"
#include "process/supervisor_store.h"

namespace {

const int kMaxCollect = 1000;
// What a worker writes on the report pipe after a failed first login.
const char kFailedLogin = 'L';

// The worker's end of the report pipe (-1: not a worker of a supervisor).
int g_reportPipe = -1;
// The supervisor's current worker, for forwarding SIGUSR1 and SIGHUP (the pid file names the
// supervisor, so that is where an operator sends it); 0 from the moment it is
// collected, because its pid may then belong to any other process, and this one
// runs as root.
volatile sig_atomic_t g_worker = 0;
// The current worker's wait status once collectFinishedChildren has collected it
// (g_collected set).
volatile sig_atomic_t g_collected = 0;
volatile sig_atomic_t g_collectedStatus = 0;
// The first SIGINT or SIGTERM the supervisor was sent, and who sent it: the
// supervisor ends after its worker has.
volatile sig_atomic_t g_stopSignal = 0;
volatile sig_atomic_t g_stopSender = 0;
// Written by SigChld, so that the supervisor's poll wakes at a worker's end.
int g_childPipe[2] = {-1, -1};

// Set by util::PrepareSupervisor before MonitorSelf, on the main thread.
int g_pidLockFd = -1;
std::string g_handoverPath;
std::vector<supervisor_store::entry> g_handedOver;
pid_t g_previousSupervisor = 0;
// The supervisor's store (a global, so that it stays reachable until the end).
supervisor_store* g_store = nullptr;
// The open-file limit as it was before RaiseFileLimitForHandover raised it.
bool g_workerFilesSaved = false;
struct rlimit g_workerFiles;

// How long a worker asked to hand over may take before it is killed (its ports and
// whatever it stored stay), and how long a new instance has to confirm.
const std::chrono::seconds kHandoverWorkerEnd(60);
const std::chrono::seconds kHandoverConfirm(10);
// The store holds this many descriptors at most, whatever the open-file limit allows.
const rlim_t kMaxStored = 65536;
// Left for the supervisor's own descriptors below its open-file limit.
const rlim_t kOwnDescriptors = 64;

void forwardToWorker(int signal) {
    const int savedErrno = errno;
    const pid_t worker = static_cast<pid_t>(g_worker);
    // Only a child not yet collected: until then its pid cannot be given to another
    // process. The worker is only collected by the main line of the supervisor, which
    // this handler interrupts, so nothing collects it between the look and the kill.
    // (waitid is a plain system call on Linux, safe here.)
    siginfo_t info;
    std::memset(&info, 0, sizeof(info));
    if (worker > 0 && ::waitid(P_PID, static_cast<id_t>(worker), &info,
                               WEXITED | WNOHANG | WNOWAIT) == 0) {
        ::kill(worker, signal);
    }
    errno = savedErrno;
}

// Collects finished children without blocking; a call that finds none does not end
// the series, only a failing one (no children left) does.
void collectFinishedChildren() {
    for (int i = 0; i < kMaxCollect; ++i) {
        int status = 0;
        const pid_t got = ::waitpid(-1, &status, WNOHANG);
        if (got < 0) break;
        if (got > 0 && got == static_cast<pid_t>(g_worker)) {
            g_collectedStatus = status;
            g_collected = 1;
            g_worker = 0;
        }
    }
}

void onStopSignal(int signal, siginfo_t* info, void*) {
    if (g_stopSignal == 0) {
        g_stopSender = info != nullptr ? static_cast<sig_atomic_t>(info->si_pid) : 0;
        g_stopSignal = signal;
    }
    // SIGINT whatever came: the worker ends as it does on --stop.
    forwardToWorker(SIGINT);
}

// Only wakes the supervisor's poll: the worker is collected by the wait that
// records its status, which a collection here would leave without one.
void SigChld(int) {
    const int savedErrno = errno;
    if (g_childPipe[1] >= 0) {
        const char wake = 'C';
        (void)!::write(g_childPipe[1], &wake, 1);
    }
    errno = savedErrno;
}

// Restarted: the blocking wait resumes after SigChld instead of failing with EINTR.
void setSigChld(void (*handler)(int)) { util::setSignalHandler(SIGCHLD, handler); }

const char* truth(bool value) { return value ? "true" : "false"; }

std::string pidText(const char* label, pid_t parent, const char* rest) {
    return std::string(label) + "| parent_pid=" + std::to_string(parent) + "| " + rest;
}

// What one wait told about the worker.
enum class wait_result { running, signalled, ended };

// Writes the wait entry and says whether the worker has ended, and how: by a signal,
// or otherwise (it exited, or it is no longer in the process tree).
wait_result recordWaitResult(int log, const char* moduleName, pid_t worker, pid_t got, int err,
                             int status) {
    const pid_t self = ::getpid();
    char entry[1024];
    std::snprintf(entry, sizeof(entry),
                  "MON_PARENT_WAIT| parent_pid=%d| wait_pid=%d| sub_pid=%d| errno=%d| errmsg=%s| "
                  "WIFEXITED=%s| WEXITSTATUS=%d| WIFSIGNALED=%s| WTERMSIG=%d| WCOREDUMP=%s| "
                  "WIFSTOPPED=%s| WSTOPSIG=%d| WIFCONTINUED=%s|",
                  static_cast<int>(self), static_cast<int>(got), static_cast<int>(worker), err,
                  std::strerror(err), truth(WIFEXITED(status)), WEXITSTATUS(status),
                  truth(WIFSIGNALED(status)), WTERMSIG(status), truth(WCOREDUMP(status)),
                  truth(WIFSTOPPED(status)), WSTOPSIG(status), truth(WIFCONTINUED(status)));
    write_monitor_log(log, moduleName, entry);

    if (got == worker) {
        if (WIFSTOPPED(status) || WIFCONTINUED(status)) {
            write_monitor_log(log, moduleName, pidText("WAIT_STOP_WAKE", self, "msg=stop or wake|"));
            return wait_result::running;
        }
        if (WIFSIGNALED(status)) {
            write_monitor_log(log, moduleName, pidText("WAIT_SIGNAL", self, "msg=signal exit|"));
            return wait_result::signalled;
        }
        write_monitor_log(log, moduleName, pidText("WAIT_EXIT", self, "msg=exit or _exit|"));
        return wait_result::ended;
    }

    // The wait failed, most often because SigChld collected the worker first.
    // ECHILD says the worker is no child of ours any more: it has ended, whatever
    // the tree shows, and waiting again would only spin.
    std::set<pid_t> tree;
    if (util::GetPTree(self, tree)) {
        write_monitor_log(log, moduleName,
                          pidText("GET_PTREE", self,
                                  ("tree_size=" + std::to_string(tree.size()) + "|").c_str()));
        if (err == ECHILD || tree.count(worker) == 0) return wait_result::ended;
        return wait_result::running;
    }
    write_monitor_log(log, moduleName, pidText("GET_PTREE", self, "msg=failed to get ptree.|"));
    if (err == ECHILD) return wait_result::ended;
    util::sleepFor(std::chrono::seconds(1));
    return wait_result::running;
}

// The worker's end in words: its status, and what made it end.
std::string endEntry(pid_t self, pid_t worker, bool statusKnown, int status, bool failedLogin,
                     std::chrono::milliseconds ran, pid_t handoverTo) {
    std::string said;
    std::string cause;
    if (!statusKnown) {
        said = "unknown";
        cause = "no longer a child";
    } else if (WIFSIGNALED(status)) {
        said = "signal " + std::to_string(WTERMSIG(status));
        const char* name = ::strsignal(WTERMSIG(status));
        cause = std::string("killed by signal ") + std::to_string(WTERMSIG(status)) + " (" +
                (name != nullptr ? name : "?") + ")";
    } else {
        said = "exit " + std::to_string(WEXITSTATUS(status));
        cause = failedLogin ? "failed first login"
                            : WEXITSTATUS(status) == 0 ? "ended" : "ended with an error";
    }
    if (handoverTo > 0 && g_stopSignal == 0) {
        cause = "handed over to pid " + std::to_string(static_cast<int>(handoverTo));
    }
    if (g_stopSignal != 0) {
        cause = std::string("stopped: ") + (g_stopSignal == SIGTERM ? "SIGTERM" : "SIGINT") +
                " from pid " + std::to_string(static_cast<int>(g_stopSender));
    }
    return "MON_CHILD_END| parent_pid=" + std::to_string(self) +
           "| sub_pid=" + std::to_string(worker) + "| status=" + said +
           "| ran_ms=" + std::to_string(ran.count()) + "| cause=" + cause + "|";
}

// After a stop: the supervisor's own end, once its worker has ended.
[[noreturn]] void endSupervisor(int log, const char* module, pid_t self) {
    write_monitor_log(log, module,
                      pidText("MON_PARENT_EXIT", self,
                              ("signal=" + std::to_string(static_cast<int>(g_stopSignal)) +
                               "| from_pid=" + std::to_string(static_cast<int>(g_stopSender)) +
                               "| msg=supervisor ends after its worker|")
                                  .c_str()));
    std::exit(0);
}

// Reads whatever the workers reported since the last call; true when one of them
// reported a failed first login.
bool takeFailedLoginReport(int pipe) {
    bool failed = false;
    char buf[64];
    ssize_t n;
    while ((n = ::read(pipe, buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR)) {
        for (ssize_t i = 0; i < n; ++i) failed |= buf[i] == kFailedLogin;
    }
    return failed;
}

// The new worker's first steps: it must not outlive this supervisor. SIGINT stays
// blocked until the entry point has installed its handler, so that a supervisor
// that dies meanwhile still ends the worker cleanly; a supervisor that died before
// the request took effect is caught by the parent check.
void becomeWorker(pid_t supervisor) {
    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, SIGINT);
    sigaddset(&held, SIGUSR1);
    sigaddset(&held, SIGHUP);
    ::sigprocmask(SIG_BLOCK, &held, nullptr);
    ::signal(SIGUSR1, SIG_DFL);
    // Held until the entry point's handler is in place: a reload asked for meanwhile
    // is not lost, and the inherited forwarding handler never runs in the worker.
    ::signal(SIGHUP, SIG_DFL);
    // The supervisor's stop handlers are not the worker's: SIGINT waits, blocked, for
    // the entry point's handler, and SIGTERM ends the worker as it always did.
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::prctl(PR_SET_PDEATHSIG, SIGINT);
    if (::getppid() != supervisor) ::kill(::getpid(), SIGINT);
}

}  // namespace

void write_monitor_log(int log, const char* moduleName, const std::string& text) {
    const std::string entry = "[" + util::getTimeString("%Y-%m-%d %H:%M:%S") + "][" +
                              (moduleName != nullptr ? moduleName : "") + "][" +
                              std::to_string(::getpid()) + "] " + text + "\n";
    // One write per entry: appended whole, and on disk as soon as it returns.
    std::size_t done = 0;
    while (done < entry.size()) {
        const ssize_t n = ::write(log, entry.data() + done, entry.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

namespace {
// Set once on the main thread before daemon control; read there and in the supervisor.
std::string g_monitorLogPath;
}  // namespace

void util::SetMonitorLogPath(const std::string& path) { g_monitorLogPath = path; }

std::string util::MonitorLogPath(const char* moduleName, bool print) {
    if (!g_monitorLogPath.empty() && g_monitorLogPath[0] == '/') return g_monitorLogPath;
    const std::string dir = print ? getExeDirpath() : ExeDirpathQuiet();
    if (!g_monitorLogPath.empty()) return dir + "/" + g_monitorLogPath;
    return dir + "/" + (moduleName != nullptr ? moduleName : "") + "_monitor.log";
}

int util::OpenMonitorLog(const std::string& path) {
    // It names users and addresses: the owner's group may read it, others not.
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
}

void util::ReportFailedLogin() {
    if (g_reportPipe < 0) return;
    const char report = kFailedLogin;
    while (::write(g_reportPipe, &report, 1) < 0 && errno == EINTR) {
    }
}

void util::RaiseFileLimitForHandover() {
    struct rlimit lim;
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
    g_workerFiles = lim;
    g_workerFilesSaved = true;
    lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? std::max<rlim_t>(lim.rlim_cur, kMaxStored * 2)
                                                 : lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
}

void util::PrepareSupervisor(int pidLockFd, const std::string& handoverPath,
                             std::vector<supervisor_store::entry> handedOver,
                             pid_t previousSupervisor) {
    g_pidLockFd = pidLockFd;
    g_handoverPath = handoverPath;
    g_handedOver = std::move(handedOver);
    g_previousSupervisor = previousSupervisor;
}

namespace {

// The supervisor may hold every port and tunnel its worker hands it: its soft
// open-file limit goes up to the hard one (each worker gets the limit back as it
// was). Returns the store's size.
std::size_t raiseOwnFileLimit() {
    struct rlimit lim;
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024 - kOwnDescriptors;
    lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? std::max<rlim_t>(lim.rlim_cur, kMaxStored * 2)
                                                 : lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::getrlimit(RLIMIT_NOFILE, &lim);
    const rlim_t room = lim.rlim_cur > kOwnDescriptors * 2 ? lim.rlim_cur - kOwnDescriptors
                                                           : kOwnDescriptors;
    return static_cast<std::size_t>(std::min(room, kMaxStored));
}

void drainPipe(int fd) {
    char buf[64];
    while (::read(fd, buf, sizeof(buf)) > 0) {
    }
}

// A handover asked for by a new instance, while the worker is told to hand over.
struct pending_handover {
    int conn = -1;
    pid_t asker = 0;
    std::chrono::steady_clock::time_point killAt;
    bool killed = false;
};

}  // namespace

void util::MonitorSelf(int argc, char* argv[], const char* moduleName, unsigned restartPauseSec) {
    const char* module = moduleName != nullptr ? moduleName : "";

    // Only the program and its verb: later entries can hold the user name and password.
    std::string commandLine;
    if (argc > 0 && argv != nullptr && argv[0] != nullptr) commandLine += std::string(argv[0]) + " ";
    if (argc > 1 && argv != nullptr && argv[1] != nullptr) commandLine += std::string(argv[1]) + " ";

    const std::string path = MonitorLogPath(module, true);
    const int log = OpenMonitorLog(path);
    if (log < 0) {
        std::fprintf(stderr, "Fail to create/open file: %s\n", path.c_str());
        std::exit(1);
    }
    write_monitor_log(log, module, "start child process");

    // Workers write their reports here; the supervisor reads them without blocking.
    int report[2] = {-1, -1};
    if (::pipe2(report, O_CLOEXEC) == 0) ::fcntl(report[0], F_SETFL, O_NONBLOCK);
    if (::pipe2(g_childPipe, O_CLOEXEC | O_NONBLOCK) != 0) g_childPipe[0] = g_childPipe[1] = -1;

    const pid_t self = ::getpid();
    struct rlimit workerFiles;
    std::memset(&workerFiles, 0, sizeof(workerFiles));
    const bool workerFilesKnown =
        g_workerFilesSaved || ::getrlimit(RLIMIT_NOFILE, &workerFiles) == 0;
    if (g_workerFilesSaved) workerFiles = g_workerFiles;
    // The supervisor's for its whole life; a worker lets go of its copy once the
    // descriptors are in place (it then holds nothing a destructor could close).
    g_store = new supervisor_store(raiseOwnFileLimit());
    supervisor_store* const store = g_store;
    if (!store->open()) {
        write_monitor_log(log, module,
                          pidText("MON_STORE", self,
                                  ("errno=" + std::to_string(errno) +
                                   "| msg=no descriptor store: a worker's ports end with it|")
                                      .c_str()));
    }
    for (supervisor_store::entry& e : g_handedOver) store->add(e.name, e.fd);
    if (!g_handedOver.empty() || g_previousSupervisor > 0) {
        write_monitor_log(log, module,
                          pidText("MON_ADOPT", self,
                                  ("from_pid=" + std::to_string(static_cast<int>(g_previousSupervisor)) +
                                   "| fds=" + std::to_string(store->entries().size()) +
                                   "| msg=took the pid file and what the previous instance kept|")
                                      .c_str()));
    }
    g_handedOver.clear();
    int handoverListener = g_handoverPath.empty() ? -1 : instance_handover::listenAt(g_handoverPath);

    struct sigaction forward;
    std::memset(&forward, 0, sizeof(forward));
    forward.sa_handler = forwardToWorker;
    sigemptyset(&forward.sa_mask);
    sigaddset(&forward.sa_mask, SIGCHLD);
    forward.sa_flags = SA_RESTART;
    ::sigaction(SIGUSR1, &forward, nullptr);
    // A reload (--reload, or kill -HUP on the pid file's process) is the worker's: the
    // supervisor neither ends nor restarts it.
    ::sigaction(SIGHUP, &forward, nullptr);
    // A stop is passed on as well, and the supervisor stays to record the worker's end.
    struct sigaction stop;
    std::memset(&stop, 0, sizeof(stop));
    stop.sa_sigaction = onStopSignal;
    sigemptyset(&stop.sa_mask);
    sigaddset(&stop.sa_mask, SIGCHLD);
    sigaddset(&stop.sa_mask, SIGINT);
    sigaddset(&stop.sa_mask, SIGTERM);
    stop.sa_flags = SA_RESTART | SA_SIGINFO;
    ::sigaction(SIGINT, &stop, nullptr);
    ::sigaction(SIGTERM, &stop, nullptr);
    restart_backoff::Timings timings;
    timings.restartPause = std::chrono::seconds(restartPauseSec != 0 ? restartPauseSec : 2);
    restart_backoff restarts(timings);
    for (;;) {
        // A buffered text would otherwise be printed again by the worker.
        std::fflush(nullptr);
        const auto forkedAt = std::chrono::steady_clock::now();
        if (g_stopSignal != 0) endSupervisor(log, module, self);
        // Neither the new worker's copy nor the supervisor may forward to the old one.
        g_worker = 0;
        g_collected = 0;
        // What the last worker sent before it ended is in the store before the next starts.
        store->receive();
        const std::size_t passed = store->entries().size();
        const pid_t worker = ::fork();
        if (worker < 0) {
            write_monitor_log(log, module,
                              std::string("failed to fork| moduleName=") + module +
                                  "| arg=" + commandLine + "|");
            std::exit(1);
        }
        if (worker == 0) {
            ::close(log);
            if (report[0] >= 0) ::close(report[0]);
            if (handoverListener >= 0) ::close(handoverListener);
            for (int& end : g_childPipe) {
                if (end >= 0) ::close(end);
                end = -1;
            }
            g_reportPipe = report[1];
            store->placeForWorker({&g_reportPipe, &g_pidLockFd});
            delete g_store;
            g_store = nullptr;
            // The worker starts with the limit it always had, unless it inherits
            // descriptors: those may lie above it.
            if (workerFilesKnown && passed == 0) ::setrlimit(RLIMIT_NOFILE, &workerFiles);
            // Every worker starts alike: the supervisor ignores SIGCHLD between
            // workers, which would keep a later worker from collecting its own children.
            setSigChld(SIG_DFL);
            becomeWorker(self);
            return;
        }

        g_worker = worker;
        // A stop that came while there was no worker to pass it to.
        if (g_stopSignal != 0) ::kill(worker, SIGINT);
        collectFinishedChildren();
        write_monitor_log(log, module,
                          "MON_FORK_CHILD| parent_pid=" + std::to_string(self) +
                              "| sub_pid=" + std::to_string(worker) + "|");
        if (passed > 0) {
            write_monitor_log(log, module,
                              "MON_STORE| parent_pid=" + std::to_string(self) +
                                  "| sub_pid=" + std::to_string(worker) +
                                  "| fds=" + std::to_string(passed) +
                                  "| msg=kept descriptors passed to the worker|");
        }
        setSigChld(SigChld);

        wait_result result = wait_result::running;
        bool statusKnown = false;
        int endStatus = 0;
        pending_handover handover;
        while (result == wait_result::running) {
            struct pollfd watched[3];
            nfds_t count = 0;
            const auto watch = [&](int fd) {
                if (fd < 0) return;
                watched[count].fd = fd;
                watched[count].events = POLLIN;
                watched[count].revents = 0;
                ++count;
            };
            watch(g_childPipe[0]);
            watch(store->socket());
            // One handover at a time; a second asker waits in the queue.
            if (handover.conn < 0) watch(handoverListener);
            ::poll(watched, count, handover.conn >= 0 ? 100 : 1000);
            if (g_childPipe[0] >= 0) drainPipe(g_childPipe[0]);
            store->receive();
            if (handover.conn < 0 && handoverListener >= 0) {
                pid_t asker = 0;
                const int conn = instance_handover::acceptRequest(
                    handoverListener, std::chrono::seconds(2), asker);
                if (conn >= 0) {
                    handover.conn = conn;
                    handover.asker = asker;
                    handover.killAt = std::chrono::steady_clock::now() + kHandoverWorkerEnd;
                    write_monitor_log(
                        log, module,
                        pidText("MON_HANDOVER", self,
                                ("to_pid=" + std::to_string(static_cast<int>(asker)) +
                                 "| sub_pid=" + std::to_string(worker) +
                                 "| msg=a new instance asks: the worker hands over|")
                                    .c_str()));
                    // SIGTERM: the stop that hands the ports and tunnels to the store.
                    ::kill(worker, SIGTERM);
                }
            }
            if (handover.conn >= 0 && !handover.killed &&
                std::chrono::steady_clock::now() >= handover.killAt) {
                // What it has stored stays stored; it is only late.
                handover.killed = true;
                ::kill(worker, SIGKILL);
            }
            int status = 0;
            errno = 0;
            const pid_t got = ::waitpid(worker, &status, WNOHANG | WUNTRACED | WCONTINUED);
            if (got == 0) continue;
            const int err = got < 0 ? errno : 0;
            result = recordWaitResult(log, module, worker, got, err, status);
            if (got == worker && result != wait_result::running) {
                statusKnown = true;
                endStatus = status;
            }
        }
        // Collected: nothing is forwarded until the next worker runs.
        g_worker = 0;
        store->receive();

        setSigChld(SIG_IGN);
        if (!statusKnown && g_collected != 0) {
            statusKnown = true;
            endStatus = static_cast<int>(g_collectedStatus);
        }
        const auto ran = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - forkedAt);
        const bool failedLogin = report[0] >= 0 && takeFailedLoginReport(report[0]);
        write_monitor_log(log, module,
                          endEntry(self, worker, statusKnown, endStatus, failedLogin, ran,
                                   handover.conn >= 0 ? handover.asker : 0));
        if (handover.conn >= 0) {
            if (g_stopSignal != 0) {
                ::close(handover.conn);
                endSupervisor(log, module, self);
            }
            const std::size_t fds = store->entries().size();
            if (instance_handover::give(handover.conn, store->entries(), g_pidLockFd,
                                        kHandoverConfirm)) {
                write_monitor_log(
                    log, module,
                    pidText("MON_HANDOVER", self,
                            ("to_pid=" + std::to_string(static_cast<int>(handover.asker)) +
                             "| fds=" + std::to_string(fds) +
                             "| msg=handed over with the pid file, supervisor ends|")
                                .c_str()));
                store->closeAll();
                std::exit(0);
            }
            write_monitor_log(log, module,
                              pidText("MON_HANDOVER", self,
                                      ("to_pid=" + std::to_string(static_cast<int>(handover.asker)) +
                                       "| fds=" + std::to_string(fds) +
                                       "| msg=not taken, a new worker starts here|")
                                          .c_str()));
            // Its tunnels wait frozen in the store: the next worker comes at once.
            continue;
        }
        if (g_stopSignal != 0) endSupervisor(log, module, self);
        const std::chrono::milliseconds pause =
            restarts.nextPause({result == wait_result::signalled, failedLogin, ran});
        if (restarts.changed()) {
            const long long seconds = restarts.current().count() / 1000;
            const std::string rest =
                seconds != 0 ? "pause=" + std::to_string(seconds) +
                                   "| msg=workers end after a failed login, restarts wait|"
                             : "pause=0| msg=a worker ran a while, restarts at once again|";
            write_monitor_log(log, module, pidText("MON_BACKOFF", self, rest.c_str()));
        }
        // In steps, so that a stop meanwhile ends the supervisor at once.
        const auto pauseEnd = std::chrono::steady_clock::now() + pause;
        while (g_stopSignal == 0 && std::chrono::steady_clock::now() < pauseEnd) {
            util::sleepFor(std::min<std::chrono::milliseconds>(
                std::chrono::milliseconds(100),
                std::chrono::duration_cast<std::chrono::milliseconds>(
                    pauseEnd - std::chrono::steady_clock::now()) +
                    std::chrono::milliseconds(1)));
        }
    }
}

void util::setSignalHandler(int signal, void (*handler)(int)) {
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(signal, &action, nullptr);
}

void util::sleepFor(std::chrono::milliseconds d) {
    if (d.count() <= 0) return;
    struct timespec left;
    left.tv_sec = static_cast<time_t>(d.count() / 1000);
    left.tv_nsec = static_cast<long>(d.count() % 1000) * 1000000L;
    // The supervisor's SIGCHLD and forwarding handlers interrupt sleeps; the rest of
    // the pause still follows.
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

std::string util::getTimeString(const char* format) {
    char buf[64];
    const std::time_t now = std::time(nullptr);
    struct tm tmv;
    ::localtime_r(&now, &tmv);
    const std::size_t n = std::strftime(buf, sizeof(buf), format, &tmv);
    return std::string(buf, n);
}
