// The supervisor: forks the worker, waits for it to end and forks the next one,
// recording each step in the monitor log beside the executable.
//
// Threading: the supervisor is single-threaded. The only code that runs out of
// line is SigChld, which touches nothing but the collection of finished children
// (and saves errno); whichever of it and the blocking wait collects the worker,
// the wait loop recognises the end.
#include "util.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const int kMaxCollect = 1000;

// Collects finished children without blocking; a call that finds none does not end
// the series, only a failing one (no children left) does.
void collectFinishedChildren() {
    for (int i = 0; i < kMaxCollect; ++i) {
        int status = 0;
        if (::waitpid(-1, &status, WNOHANG) < 0) break;
    }
}

void SigChld(int) {
    const int savedErrno = errno;
    collectFinishedChildren();
    errno = savedErrno;
}

void setSigChld(void (*handler)(int)) {
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // Restarted: the blocking wait resumes after SigChld instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGCHLD, &action, nullptr);
}

void pauseSeconds(unsigned seconds) {
    struct timespec left;
    left.tv_sec = seconds;
    left.tv_nsec = 0;
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

const char* truth(bool value) { return value ? "true" : "false"; }

std::string pidText(const char* label, pid_t parent, const char* rest) {
    return std::string(label) + "| parent_pid=" + std::to_string(parent) + "| " + rest;
}

// Writes the wait entry and reports whether the wait loop is over; sets
// restartCount to 1 when the worker ended any other way than by a signal.
bool recordWaitResult(std::ofstream& log, const char* moduleName, pid_t worker, pid_t got,
                      int err, int status, unsigned& restartCount) {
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
            return false;
        }
        if (WIFSIGNALED(status)) {
            write_monitor_log(log, moduleName, pidText("WAIT_SIGNAL", self, "msg=signal exit|"));
            return true;
        }
        write_monitor_log(log, moduleName, pidText("WAIT_EXIT", self, "msg=exit or _exit|"));
        restartCount = 1;
        return true;
    }

    // The wait failed, most often because SigChld collected the worker first.
    // ECHILD says the worker is no child of ours any more: it has ended, whatever
    // the tree shows, and waiting again would only spin.
    std::set<pid_t> tree;
    if (util::GetPTree(self, tree)) {
        write_monitor_log(log, moduleName,
                          pidText("GET_PTREE", self,
                                  ("tree_size=" + std::to_string(tree.size()) + "|").c_str()));
        if (err == ECHILD || tree.count(worker) == 0) {
            restartCount = 1;
            return true;
        }
        return false;
    }
    write_monitor_log(log, moduleName, pidText("GET_PTREE", self, "msg=failed to get ptree.|"));
    if (err == ECHILD) {
        restartCount = 1;
        return true;
    }
    pauseSeconds(1);
    return false;
}

}  // namespace

void write_monitor_log(std::ofstream& log, const char* moduleName, const std::string& text) {
    log << '[' << util::getTimeString("%Y-%m-%d %H:%M:%S") << "]["
        << (moduleName != nullptr ? moduleName : "") << "][" << ::getpid() << "] " << text << '\n';
    log.flush();
}

void util::MonitorSelf(int argc, char* argv[], const char* moduleName, unsigned restartPauseSec) {
    const unsigned restartPause = restartPauseSec != 0 ? restartPauseSec : 2;
    const char* module = moduleName != nullptr ? moduleName : "";

    // Only the program and its verb: later entries can hold the user name and password.
    std::string commandLine;
    if (argc > 0 && argv != nullptr && argv[0] != nullptr) commandLine += std::string(argv[0]) + " ";
    if (argc > 1 && argv != nullptr && argv[1] != nullptr) commandLine += std::string(argv[1]) + " ";

    const std::string path = getExeDirpath() + "/" + module + "_monitor.log";
    std::ofstream log(path, std::ios::out | std::ios::app);
    if (!log.is_open()) {
        std::fprintf(stderr, "Fail to create/open file: %s\n", path.c_str());
        std::exit(1);
    }
    write_monitor_log(log, module, "start child process");

    unsigned restartCount = 0;
    for (;;) {
        // A buffered text would otherwise be printed again by the worker.
        std::fflush(nullptr);
        const pid_t worker = ::fork();
        if (worker < 0) {
            write_monitor_log(log, module,
                              std::string("failed to fork| moduleName=") + module +
                                  "| arg=" + commandLine + "|");
            std::exit(1);
        }
        if (worker == 0) {
            log.close();
            // Every worker starts alike: the supervisor ignores SIGCHLD between
            // workers, which would keep a later worker from collecting its own children.
            setSigChld(SIG_DFL);
            return;
        }

        collectFinishedChildren();
        write_monitor_log(log, module,
                          "MON_FORK_CHILD| parent_pid=" + std::to_string(::getpid()) +
                              "| sub_pid=" + std::to_string(worker) + "|");
        setSigChld(SigChld);

        bool ended = false;
        while (!ended) {
            int status = 0;
            errno = 0;
            const pid_t got = ::waitpid(worker, &status, WUNTRACED | WCONTINUED);
            const int err = got < 0 ? errno : 0;
            ended = recordWaitResult(log, module, worker, got, err, status, restartCount);
        }

        setSigChld(SIG_IGN);
        if (++restartCount >= 3) pauseSeconds(restartPause);
    }
}
