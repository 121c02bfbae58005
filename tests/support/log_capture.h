#pragma once

#include <chrono>
#include <cstddef>
#include <string>

// The process's log, written into one temporary folder for the whole test process,
// and a view of it from the moment the capture was made, so that a test can look for
// the lines a component wrote. The sink is set up once and never swapped: I/O threads
// of one test (the listener manager's, a pool's) may still be logging while the next
// one starts. CLIENT_TEST_LOG=1 prints each capture's part of the log when it ends,
// for looking into a failure.
//
// Threading: construct and destroy on one thread; the queries may run on any.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();

    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything written since this capture was made.
    std::string text() const;
    // Occurrences of needle in that text.
    std::size_t count(const std::string& needle) const;
    bool contains(const std::string& needle) const { return count(needle) > 0; }
    // Waits until needle occurs at least times times; false when timeout passes first.
    bool waitFor(const std::string& needle, std::chrono::milliseconds timeout,
                 std::size_t times = 1) const;

    // Sets up the process's log sink now, if no capture has yet. A test that uses a
    // process-wide singleton calls this before the singleton's first use, so that the
    // sink is taken down after the singleton's threads have ended at exit.
    static void setUpSink();

private:
    std::size_t start;
};
