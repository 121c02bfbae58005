#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "loghelper.h"

// What the journal gets of the log's records under a service manager. The log file
// keeps every line at its own severity; the journal's copy is weighed by what the
// event means, so that an operator who alerts on `journalctl -p err` is called only
// for what needs a person:
//
//   err      a login refused (by the gate or a proxy), TLS verification failed, a
//            setting refused, a resource exhausted; also the one Info line of a
//            re-login refused, which the journal otherwise would not get
//   warning  what the client survives but someone should know: the gate unreachable
//            for longer than a minute, a relay end reset or truncated, a tunnel that
//            could not be set up
//   info     normal ends and stops; debug: cancellations
//
// The table that decides it is kJournalRules in journal_lines.cpp (the README shows
// the same table). A line that repeats word for word is written once; its repeats
// within the next minute are counted and summarised in one line at the minute's end,
// "... (59 more times in the last minute)".
//
// Threading: take() runs on any logging thread, step() and finish() on the main
// thread; `mutex` guards `repeats` and `gateDownSince`.
class journal_lines {
public:
    typedef std::chrono::steady_clock clock;

    // syslog priorities, as journald reads them from a "<P>" prefix.
    enum Priority { crit = 2, err = 3, warning = 4, info = 6, debug = 7 };

    struct settings {
        std::chrono::milliseconds repeatWindow{std::chrono::minutes(1)};
        // How long the gate may stay unreachable before its failures are warnings.
        std::chrono::milliseconds gateGrace{std::chrono::minutes(1)};
        // Distinct lines held for summarising; past it lines go out as they come.
        std::size_t maxHeld = 512;
    };

    explicit journal_lines(const settings& s, clock::time_point now = clock::now());

    // The priority of a record of this severity and message text (prefix and body),
    // with the gate unreachable for longer than its grace or not.
    static Priority priorityFor(loghelper::Severity_Level level, const std::string& text,
                                bool gateDownLong);

    // Whether the journal takes this Info record's message text: the few Info lines
    // that need a person (a re-login the gate refused).
    static bool takesInfo(std::string_view text);

    // The labels and texts the table names (the README's table must name them too).
    static std::vector<std::string> namedInTable();

    // The journal lines (each ending in a line feed) for one record: none when it
    // repeats a line written within the window, else the line, after any summaries
    // that fell due. stats: the stats line, never held back and always info.
    std::vector<std::string> take(loghelper::Severity_Level level, const std::string& text,
                                  bool stats, clock::time_point now = clock::now());
    // Once in a while (the main loop's step): the summaries that fell due, and whether
    // the gate link is up now.
    std::vector<std::string> step(bool gateUp, clock::time_point now = clock::now());
    // At the end: every summary still held.
    std::vector<std::string> finish();

private:
    struct held {
        clock::time_point since;
        std::size_t more = 0;
    };
    // Identity of a line: its priority, its level and its text.
    typedef std::map<std::string, held> held_map;

    static std::string line(Priority p, loghelper::Severity_Level level, const std::string& text);
    static std::string summary(const std::string& journalLine, std::size_t more);
    void dueSummaries(clock::time_point now, std::vector<std::string>& out);

    const settings config;
    std::mutex mutex;
    held_map repeats;
    bool gateUp = false;
    clock::time_point gateDownSince;
};
