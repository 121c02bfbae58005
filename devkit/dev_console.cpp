#include "dev_console.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace dev_console {

namespace {

std::mutex outputMutex;

volatile std::sig_atomic_t stopSignal = 0;

void onStopSignal(int sig) { stopSignal = sig; }

}  // namespace

int fail(const char* program, const std::string& why) {
    std::fprintf(stderr, "%s: %s\n", program, why.c_str());
    return 1;
}

void catchStopSignals() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

void printLine(const std::string& line) {
    std::lock_guard<std::mutex> lock(outputMutex);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void commandLoop(const std::function<std::string(const std::string& line)>& execute) {
    const std::size_t kMaxLine = 65536;
    std::string pending;
    bool inputOpen = true;
    while (!stopSignal) {
        pollfd in{STDIN_FILENO, POLLIN, 0};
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
        if (pending.size() > kMaxLine) {
            pending.clear();
            printLine("error line too long");
        }
    }
}

}  // namespace dev_console
