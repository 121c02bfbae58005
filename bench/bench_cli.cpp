/*
 * Helpers around a program's start and end: the stop signals are blocked first, threads started
 * later inherit that mask, and one thread then collects the signal with sigwait() instead of a
 * handler.
 */
#include "bench_cli.h"

#include <pthread.h>

#include <cstdio>
#include <mutex>

#include "dev_text.h"

namespace bench_cli {

bool parseEndpoint(const std::string& text, boost::asio::ip::tcp::endpoint& ep,
                   std::string& error) {
    std::string ip;
    unsigned short port = 0;
    return dev_text::parseEndpoint(text, ip, port, error) &&
           dev_text::makeEndpoint(ip, port, ep, error);
}

int fail(const char* program, const std::string& why) {
    std::fprintf(stderr, "%s: %s\n", program, why.c_str());
    return 1;
}

void printLine(const std::string& line) {
    // Shared by all callers and held through the flush, so lines from two threads cannot
    // interleave.
    static std::mutex outputMutex;
    std::lock_guard<std::mutex> lock(outputMutex);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

sigset_t blockStopSignals() {
    // A shell starts background jobs with SIGINT ignored; the stop signals are ours.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // sigwait() needs the signals blocked; left unblocked, their default action would end the
    // process.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    return signals;
}

void waitStopSignal(const sigset_t& signals) {
    int sig = 0;
    sigwait(&signals, &sig);
}

}  // namespace bench_cli
