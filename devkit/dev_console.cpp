#include "dev_console.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "net/endpoint_text.h"

namespace {

// Keeps a line and its newline together when several threads print.
std::mutex outputMutex;

// Not reset once set, so a later commandLoop() returns at once.
volatile std::sig_atomic_t stopSignal = 0;

void onStopSignal(int sig) { stopSignal = sig; }

}  // namespace

// The option keeps a reference, so into must outlive it; a repeated option overwrites the earlier
// value.
dev_console::option dev_console::text(const std::string& name, std::string& into) {
    return option{name, [&into](const std::string& value, std::string&) {
                      into = value;
                      return true;
                  }};
}

dev_console::option dev_console::endpoint(const std::string& name,
                                          boost::asio::ip::tcp::endpoint& into) {
    return option{name, [&into](const std::string& value, std::string& error) {
                      return endpoint_text::parse(value, into, error);
                  }};
}

dev_console::dev_console(const char* program, const char* usage_) : name(program), usage(usage_) {}

// On false, status holds the exit code: 0 after help, 2 for an unknown name or a missing value, 1
// for a rejected value. On true it is left untouched. Options ahead of the failing one have
// already been stored.
bool dev_console::readArguments(int argc, char* argv[], const std::vector<option>& options,
                                int& status) const {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::fputs(usage, stdout);
            status = 0;
            return false;
        }
        const auto known = std::find_if(options.begin(), options.end(),
                                        [&arg](const option& o) { return o.name == arg; });
        if (known == options.end() || i + 1 >= argc) {
            status = usageError();
            return false;
        }
        std::string error;
        // The value is consumed here unseen by the checks above, so "-h" after an option name is
        // taken as its value.
        if (!known->take(argv[++i], error)) {
            status = fail(error);
            return false;
        }
    }
    return true;
}

int dev_console::usageError() const {
    std::fputs(usage, stderr);
    return 2;
}

int dev_console::fail(const std::string& why) const {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), why.c_str());
    return 1;
}

void dev_console::printLine(const std::string& line) {
    std::lock_guard<std::mutex> lock(outputMutex);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void dev_console::catchStopSignals() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

void dev_console::commandLoop(const std::function<std::string(const std::string& line)>& execute) {
    const std::size_t kMaxLine = 65536;
    std::string pending;
    bool inputOpen = true;
    while (!stopSignal) {
        pollfd in{STDIN_FILENO, POLLIN, 0};
        // Once input has ended, poll watches no descriptor and serves as a 200 ms sleep, so the
        // loop stays alive without spinning until a stop signal. The time-out also bounds the
        // delay when a signal lands just before poll.
        const int ready = poll(&in, inputOpen ? 1 : 0, 200);
        if (ready <= 0) continue;  // time-out, or EINTR from a stop signal
        char chunk[4096];
        const ssize_t n = read(STDIN_FILENO, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            inputOpen = false;
            continue;
        }
        pending.append(chunk, static_cast<std::size_t>(n));
        std::size_t eol;
        while ((eol = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, eol);
            pending.erase(0, eol + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line == "quit") {
                printLine("ok quit");
                return;
            }
            const std::string answer = execute(line);
            if (!answer.empty()) printLine(answer);
        }
        // Complete lines are already taken out, so this measures one unfinished line and not a
        // burst of short ones.
        if (pending.size() > kMaxLine) {
            pending.clear();
            printLine("error line too long");
        }
    }
}

// Call it before starting other threads: they inherit the mask, and an unblocked thread would be
// ended by the default action.
sigset_t dev_console::blockStopSignals() {
    // A shell starts background jobs with SIGINT ignored; the stop signals are ours.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    return signals;
}

void dev_console::waitStopSignal(const sigset_t& signals) {
    // A signal that arrived after the blocking is still pending and is taken at once.
    int sig = 0;
    sigwait(&signals, &sig);
}
