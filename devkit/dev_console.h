#pragma once

#include <csignal>
#include <functional>
#include <string>

// The console of the development programs (devgate, devrelay, faultproxy): event
// lines on standard output, and operator commands one per line on standard input.
namespace dev_console {

// Writes one line to standard output and flushes it; safe from any thread.
void printLine(const std::string& line);

// Writes "program: why" to standard error and returns 1, the programs' failure status.
int fail(const char* program, const std::string& why);

// From now on SIGINT and SIGTERM end commandLoop (without SA_RESTART, so that a
// waiting poll() returns at once). Call before any thread starts.
void catchStopSignals();

// Runs the commands of standard input through execute, printing each non-empty answer,
// until "quit" (answered "ok quit") or a stop signal. End of input does not end the
// loop: the program goes on without commands. Polls with a short time-out so that a
// stop signal is noticed even while no input arrives.
void commandLoop(const std::function<std::string(const std::string& line)>& execute);

}  // namespace dev_console
