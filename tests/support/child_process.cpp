/*
 * Runs a program through fork and exec and hands back a pid that the caller must reap. Argument
 * vector, environment and descriptor list are built before the fork; the child then only rewires
 * descriptors, fills in its own pid and execs. A close-on-exec pipe tells the parent how that
 * went: its end means the exec took place, a ChildFailure record means it did not, and then
 * spawnChild reaps the child itself and throws. A returned pid goes once to waitChild or
 * stopChild, which reap it and kill it when the time is up.
 */
#include "child_process.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include "wait_until.h"

namespace client_test {

namespace {

// What went wrong in the child before its exec, sent back through a pipe that the exec
// closes: the parent reads either this or the end of the pipe.
struct ChildFailure {
    int step;
    int error;
};

// Indexed by ChildFailure::step, so the order is tied to the numbers passed to failInChild: 0 to 2
// for the streams, 5 for the exec, 6 for the terminal.
const char* const kSteps[] = {"open its standard input", "open its standard output",
                              "open its standard error", "enter its directory",
                              "take its user id",        "execute it",
                              "open its terminal"};

// Only async-signal-safe calls from here to the exec: the test is multi-threaded.
[[noreturn]] void failInChild(int pipeFd, int step) {
    const ChildFailure failure{step, errno};
    const ssize_t ignored = ::write(pipeFd, &failure, sizeof(failure));
    (void)ignored;
    ::_exit(127);
}

}  // namespace

pid_t spawnChild(const std::vector<std::string>& args, const ChildOptions& options) {
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    // The pointers lead into the strings of copy, which must stay unchanged until the exec.
    for (std::string& a : copy) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    // Built before the fork: the child may not allocate.
    std::vector<std::string> envCopy = options.env;
    // LISTEN_PID is the child's own pid, written into the room left here after the fork.
    const std::size_t passed = options.passFds.size();
    std::vector<int> passCopy = options.passFds;
    if (passed > 0) {
        std::string names;
        for (std::size_t i = 0; i < options.passFdNames.size(); ++i) {
            names += (i ? ":" : "") + options.passFdNames[i];
        }
        envCopy.push_back("LISTEN_FDS=" + std::to_string(passed));
        envCopy.push_back("LISTEN_FDNAMES=" + names);
        // The zero bytes only reserve room: twenty hold the digits of a pid and the terminator
        // that the child adds.
        envCopy.push_back("LISTEN_PID=" + std::string(20, '\0'));
    }
    std::vector<char*> envp;
    // Taken only after the last push_back to envCopy, since growth could move the strings and
    // leave these pointers dangling.
    for (std::string& e : envCopy) envp.push_back(&e[0]);
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        // The '=' stays in the name, so a given "PATH=/x" replaces PATH but leaves PATH_EXTRA
        // alone.
        const std::string name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const std::string& given : envCopy) replaced = replaced || given.rfind(name, 0) == 0;
        if (!replaced) envp.push_back(*e);
    }
    envp.push_back(nullptr);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(report[0]);
        ::close(report[1]);
        throw std::runtime_error("cannot fork for " + args[0]);
    }
    if (pid == 0) {
        ::close(report[0]);
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        int tty = -1;
        if (!options.terminal.empty()) {
            // Opened by a session leader that has none, it becomes its controlling terminal.
            ::setsid();
            tty = ::open(options.terminal.c_str(), O_RDWR);
            if (tty < 0) failInChild(report[1], 6);
        }
        const int appending = O_WRONLY | O_CREAT | O_APPEND;
        const std::string& outPath = options.stdoutPath;
        // The terminal wins over stdoutFd, and stdoutFd over the path.
        const int out =
            tty >= 0 ? tty
            : options.stdoutFd >= 0
                ? options.stdoutFd
                : ::open(outPath.empty() ? "/dev/null" : outPath.c_str(), appending, 0600);
        if (out < 0) failInChild(report[1], 1);
        const std::string& errPath = options.stderrPath;
        const int err =
            errPath.empty() || tty >= 0 ? out : ::open(errPath.c_str(), appending, 0600);
        if (err < 0) failInChild(report[1], 2);
        const int in = tty >= 0               ? tty
                       : options.stdinFd >= 0 ? options.stdinFd
                                              : ::open(options.stdinPath.c_str(), O_RDONLY);
        if (in < 0) failInChild(report[1], 0);
        if (!options.dir.empty() && ::chdir(options.dir.c_str()) != 0) failInChild(report[1], 3);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        if (passed > 0) {
            // Out of the way first: a descriptor to pass may sit where another goes.
            int top = 3 + static_cast<int>(passed) + 1024;
            for (const int fd : options.passFds) top = fd >= top ? fd + 1 : top;
            std::vector<int>& moved = passCopy;
            for (std::size_t i = 0; i < passed; ++i) moved[i] = ::fcntl(moved[i], F_DUPFD, top);
            // dup2 leaves close-on-exec off on the copies, so they survive the exec.
            for (std::size_t i = 0; i < passed; ++i) ::dup2(moved[i], 3 + static_cast<int>(i));
            char* pidText = nullptr;
            for (char* e : envp) {
                if (e != nullptr && std::strncmp(e, "LISTEN_PID=", 11) == 0) pidText = e + 11;
            }
            char digits[20];
            int n = 0;
            // The digits come out lowest first: pid 4271 gives 1, 7, 2, 4, and the next loop turns
            // them round.
            for (long v = ::getpid(); v > 0; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
            for (int i = 0; i < n; ++i) pidText[i] = digits[n - 1 - i];
            pidText[n] = '\0';
        }
        // Everything else of the test's closes at the exec, the report pipe with it.
        ::close_range(3 + static_cast<unsigned>(passed), ~0U, CLOSE_RANGE_CLOEXEC);
        if (options.fileSizeLimit > 0) {
            const rlimit limit{static_cast<rlim_t>(options.fileSizeLimit),
                               static_cast<rlim_t>(options.fileSizeLimit)};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            ::signal(SIGXFSZ, SIG_IGN);
        }
        // The group goes first, because a process that has given up root may no longer change it.
        // Files and directory were opened before, with the test's own rights.
        if (options.runAs > 0 && (::setgid(options.runAs) != 0 || ::setuid(options.runAs) != 0))
            failInChild(report[1], 4);
        ::execvpe(argv[0], argv.data(), envp.data());
        failInChild(report[1], 5);
    }
    ::close(report[1]);
    ChildFailure failure{};
    ssize_t n;
    // The parent closed its write end above; otherwise this read would never see the end of the
    // pipe.
    do {
        n = ::read(report[0], &failure, sizeof(failure));
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n <= 0) return pid;
    // The child has already left with _exit(127); reaping it here keeps a zombie from outliving
    // the exception.
    int ignored = 0;
    ::waitpid(pid, &ignored, 0);
    throw std::runtime_error("cannot " + std::string(kSteps[failure.step]) + " for " + args[0] +
                             ": " + std::strerror(failure.error));
}

int waitChild(pid_t pid, std::chrono::milliseconds timeout) {
    int status = 0;
    // WNOHANG makes waitpid return 0 while the child runs, so each poll returns at once and the
    // successful one also reaps.
    const bool ended = waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, timeout);
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }
    // An exit with 3 gives 3; an end by a signal gives -1, as a timeout does.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A child that handles SIGTERM and exits gives its own status; one that simply dies of it gives
// -1.
int stopChild(pid_t pid, std::chrono::milliseconds timeout) {
    ::kill(pid, SIGTERM);
    return waitChild(pid, timeout);
}

}  // namespace client_test
