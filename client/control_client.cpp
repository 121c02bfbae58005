#include "control_client.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "control_frame.h"
#include "control_server.h"
#include "util.h"

namespace {

typedef std::chrono::steady_clock clock_type;

// Answers are a status table or document: far below this, however many tunnels run.
const std::size_t kMaxAnswer = 64u << 20;
const std::chrono::milliseconds kAskTimeout(10000);
const std::chrono::milliseconds kDrainPoll(500);
// As --stop waits for the process tree.
const std::chrono::seconds kStopWait(45);

struct options {
    bool json = false;
    std::string socket;
    std::vector<std::string> rest;
    std::string error;
};

options parse(const std::vector<std::string>& args) {
    options o;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--json") {
            o.json = true;
        } else if (args[i] == "--socket") {
            if (i + 1 == args.size()) {
                o.error = "--socket needs a path";
                return o;
            }
            o.socket = args[++i];
        } else {
            o.rest.push_back(args[i]);
        }
    }
    return o;
}

// The socket to ask: the one given, else the first candidate that exists; empty
// when there is none (nothing runs).
std::string findSocket(const options& o, const std::string& pidPath) {
    if (!o.socket.empty()) return o.socket;
    for (const std::string& path : control_server::candidatePaths(pidPath)) {
        struct stat st;
        if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return path;
    }
    return std::string();
}

bool writeAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

int report(control_client::outcome o, const std::string& path, const std::string& error) {
    switch (o) {
        case control_client::outcome::not_running:
            std::fprintf(stderr, "client is not running (no instance answers on %s)\n",
                         path.c_str());
            return control_client::kExitNotRunning;
        case control_client::outcome::denied:
            std::fprintf(stderr, "%s: %s (only root and the service's own user may ask)\n",
                         path.c_str(), error.c_str());
            return control_client::kExitDenied;
        default:
            std::fprintf(stderr, "%s: %s\n", path.c_str(), error.c_str());
            return control_client::kExitFailed;
    }
}

// "pid=12 tunnels=3 lingering=0" -> the number after name=, or -1.
long field(const std::string& answer, const char* name) {
    const std::string key = std::string(name) + "=";
    const std::string::size_type at = answer.find(key);
    if (at == std::string::npos) return -1;
    return std::strtol(answer.c_str() + at + key.size(), nullptr, 10);
}

// A process that has ended but is not yet collected by its parent counts as gone.
bool alive(pid_t pid) {
    if (::kill(pid, 0) != 0 && errno != EPERM) return false;
    std::FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (stat == nullptr) return true;
    char state = '?';
    // "pid (comm) S ...": the state follows the last ')'.
    char line[512];
    if (std::fgets(line, sizeof(line), stat) != nullptr) {
        const char* close = std::strrchr(line, ')');
        if (close != nullptr && close[1] == ' ') state = close[2];
    }
    std::fclose(stat);
    return state != 'Z' && state != 'X';
}

// The end of a drain: as --stop for an instance under its supervisor (the pid file
// names it), else SIGTERM to the worker (the foreground and the service unit, where
// the service manager supervises), waiting until it is gone.
int stopInstance(const std::string& pidPath, pid_t worker) {
    const std::string pidFile = pidPath + "/pid_client/client.pid";
    if (util::GetFileLockPid(pidFile) >= 0) {
        const pid_t child = ::fork();
        if (child == 0) {
            char self[] = "/proc/self/exe";
            char verb[] = "--stop";
            char* argv[] = {self, verb, nullptr};
            ::execv(self, argv);
            ::_exit(127);
        }
        int status = 0;
        if (child < 0 || ::waitpid(child, &status, 0) != child) return control_client::kExitFailed;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : control_client::kExitFailed;
    }
    if (worker <= 0 || ::kill(worker, SIGTERM) != 0) {
        std::fprintf(stderr, "failed to stop the instance: %s\n", std::strerror(errno));
        return control_client::kExitFailed;
    }
    const auto until = clock_type::now() + kStopWait;
    while (alive(worker) && clock_type::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (alive(worker)) {
        std::fputs("failed to stop svr\n", stderr);
        return control_client::kExitFailed;
    }
    return 0;
}

}  // namespace

control_client::outcome control_client::ask(const std::string& path, const std::string& request,
                                            std::string& answer, std::string& error,
                                            std::chrono::milliseconds timeout) {
    sockaddr_un address;
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) {
        error = "socket path too long";
        return outcome::failed;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::strerror(errno);
        return outcome::failed;
    }
    struct closer {
        int fd;
        ~closer() { ::close(fd); }
    } closeAtEnd{fd};

    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        const int e = errno;
        error = std::strerror(e);
        if (e == ENOENT || e == ECONNREFUSED || e == ENOTDIR) return outcome::not_running;
        if (e == EACCES || e == EPERM) return outcome::denied;
        return outcome::failed;
    }
    if (!writeAll(fd, control_frame::encode(request))) {
        error = std::strerror(errno);
        return outcome::failed;
    }
    const auto until = clock_type::now() + timeout;
    std::string received;
    char chunk[65536];
    for (;;) {
        std::size_t consumed = 0;
        switch (control_frame::decode(received.data(), received.size(), kMaxAnswer, answer,
                                      consumed)) {
            case control_frame::result::complete:
                return outcome::answered;
            case control_frame::result::incomplete:
                break;
            default:
                error = "the answer is not a control frame";
                return outcome::failed;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - clock_type::now());
        if (left.count() <= 0) {
            error = "no answer in time";
            return outcome::failed;
        }
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The instance closes a peer it does not answer before reading from it.
            error = received.empty() ? "closed without an answer" : "the answer was cut short";
            return received.empty() ? outcome::denied : outcome::failed;
        }
        received.append(chunk, static_cast<std::size_t>(n));
    }
}

int control_client::status(const std::vector<std::string>& args, const std::string& pidPath) {
    const options o = parse(args);
    if (!o.error.empty() || !o.rest.empty()) {
        std::fprintf(stderr, "usage: client status [--json] [--socket PATH]\n");
        return kExitFailed;
    }
    const std::string path = findSocket(o, pidPath);
    if (path.empty()) return report(outcome::not_running, control_server::socketPathFor(pidPath), "");
    std::string answer, error;
    const outcome got = ask(path, o.json ? "status json" : "status text", answer, error, kAskTimeout);
    if (got != outcome::answered) return report(got, path, error);
    std::fputs(answer.c_str(), stdout);
    std::fflush(stdout);
    return 0;
}

int control_client::drain(const std::vector<std::string>& args, const std::string& pidPath) {
    const options o = parse(args);
    long seconds = 300;
    bool usage = !o.error.empty() || o.rest.size() > 1 || o.json;
    if (!usage && o.rest.size() == 1) {
        char* end = nullptr;
        seconds = std::strtol(o.rest[0].c_str(), &end, 10);
        usage = end == o.rest[0].c_str() || *end != '\0' || seconds < 0 || seconds > 86400;
    }
    if (usage) {
        std::fprintf(stderr, "usage: client drain [SECONDS] [--socket PATH]\n");
        return kExitFailed;
    }
    const std::string path = findSocket(o, pidPath);
    if (path.empty()) return report(outcome::not_running, control_server::socketPathFor(pidPath), "");

    const auto until = clock_type::now() + std::chrono::seconds(seconds);
    std::string answer, error;
    outcome got = ask(path, "drain", answer, error, kAskTimeout);
    if (got != outcome::answered) return report(got, path, error);
    const pid_t worker = static_cast<pid_t>(field(answer, "pid"));
    long tunnels = field(answer, "tunnels");
    std::printf("draining: no port accepts new connections; %ld %s open, waiting up to %lds\n",
                tunnels, tunnels == 1 ? "tunnel" : "tunnels", seconds);
    std::fflush(stdout);
    while (tunnels > 0 && clock_type::now() < until) {
        std::this_thread::sleep_for(kDrainPoll);
        got = ask(path, "drain", answer, error, kAskTimeout);
        if (got != outcome::answered) break;
        const long now = field(answer, "tunnels");
        if (now != tunnels) {
            const long left = static_cast<long>(
                std::chrono::duration_cast<std::chrono::seconds>(until - clock_type::now()).count());
            std::printf("draining: %ld %s open, %lds left\n", now, now == 1 ? "tunnel" : "tunnels",
                        left < 0 ? 0 : left);
            std::fflush(stdout);
        }
        tunnels = now;
    }
    if (got != outcome::answered) {
        // It went away by itself meanwhile: nothing left to stop.
        std::printf("draining: the instance is gone\n");
        return tunnels == 0 ? 0 : kExitFailed;
    }
    if (tunnels > 0) {
        std::printf("drain time-out: %ld %s still open, stopping now\n", tunnels,
                    tunnels == 1 ? "tunnel" : "tunnels");
    } else {
        std::printf("drained: every tunnel has ended, stopping\n");
    }
    std::fflush(stdout);
    const int stopped = stopInstance(pidPath, worker);
    if (stopped != 0) return stopped;
    std::printf("stopped.\n");
    return tunnels > 0 ? kExitFailed : 0;
}
