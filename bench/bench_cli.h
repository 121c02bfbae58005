#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <csignal>
#include <string>

// What the benchmark peers' entry points share: endpoint arguments, event lines on
// standard output, and stopping on SIGINT or SIGTERM.
namespace bench_cli {

// "IP:PORT" (IPv6 as "[addr]:port") into an endpoint; false with a reason otherwise.
bool parseEndpoint(const std::string& text, boost::asio::ip::tcp::endpoint& ep, std::string& error);
// Reports why the program cannot run, as "program: why" on standard error; returns
// the exit status for that, 1.
int fail(const char* program, const std::string& why);
// One event line on standard output, whole and flushed, from any thread.
void printLine(const std::string& line);
// Blocks SIGINT and SIGTERM for this thread and every thread started after it, so
// that they wait for waitStopSignal(). Call before any thread starts.
sigset_t blockStopSignals();
// Waits for one of the signals blocked by blockStopSignals().
void waitStopSignal(const sigset_t& signals);

}  // namespace bench_cli
