#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "loghelper.h"

// Sends the process's log into a fresh temporary directory for the life of the
// object, so that a test can look for the lines a component wrote.
//
// Threading: construct and destroy on one thread; the queries may run on any.
class LogCapture {
public:
    explicit LogCapture(loghelper::Severity_Level threshold = loghelper::Info);
    ~LogCapture();

    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything written so far.
    std::string text() const;
    // Occurrences of needle in the log.
    std::size_t count(const std::string& needle) const;
    bool contains(const std::string& needle) const { return count(needle) > 0; }
    // Polls until needle occurs at least times times; false when timeout passes first.
    bool waitFor(const std::string& needle, std::chrono::milliseconds timeout,
                 std::size_t times = 1) const;

private:
    std::string dir;
};
