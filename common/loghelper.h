#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

// The process-wide logger and the one statement form every component uses:
//
//   LOG_STMT(Info, key) << "label|" << loghelper::kv("name", value) << ...;
//
// The body after the macro is only evaluated when the record passes the threshold,
// so Debug statements cost one comparison at threshold Info. A record's line is
// built by a log_record on the writing thread and written by the one rotating file
// sink (log_file_backend) under its lock, one write per line.
namespace loghelper {

enum Severity_Level { Fatal = 0, Error = 1, Warn = 2, Info = 3, Debug = 4 };

// Writes the fixed five-character severity text ("Warn ", "Info ", ...) or the number.
std::ostream& operator<<(std::ostream& os, Severity_Level level);
// The fixed five-character text, or null for a value outside Fatal to Debug.
const char* severityText(Severity_Level level);

// Sizes of the file sink; the product uses the defaults, tests inject small ones.
struct SinkLimits {
    std::uintmax_t rotation_size = 104857600;  // 100 MiB
    std::uintmax_t max_backup_size = 524288000;  // 500 MiB
    std::uintmax_t min_free_space = 10485760;  // 10 MiB
    // Replaces the daily 00:00:00 rotation when set (tests).
    std::function<bool()> time_rotation;
};

// Sets up the one rotating file sink. Never throws: a log directory that cannot be
// created or written leaves the process running with records dropped.
void init(const std::wstring& dir, const std::wstring& stem, Severity_Level threshold);
void init(const std::wstring& dir, const std::wstring& stem, Severity_Level threshold,
          const SinkLimits& limits);

// Removes every sink (tests that set up several sinks in one process).
void shutdown();

// Changes the threshold of the sink set up by init, for the records that follow
// (a configuration reload); any thread.
void setThreshold(Severity_Level threshold);

// The threshold the configuration's log_level asks for: 0 (the default, and older
// files) keeps Info; 1 to 4 name Error, Warn, Info and Debug. False for any other value.
bool thresholdFor(int logLevel, Severity_Level& threshold);

// Under a service manager, which keeps a program's standard error in its journal:
// every Warn, Error and Fatal record, and every record written by logStats(), is
// also written to standard error as one line, "<P>[Level]" and the record's message
// text, where <P> is the syslog priority journald reads. The priority follows what
// the event means, not the file's severity, and a line that repeats is summarised
// (journal_lines). The lines go through the non-blocking standard error writer, so
// a slow journal never stalls a logging thread. The log file is not changed. Call
// after init().
void enableJournalLines();
// The main loop's step: writes the repeat summaries that fell due, and says whether
// the gate link is up (its failures become warnings after a minute down).
void journalStep(bool gateUp);
// At the end: the repeat summaries still held.
void finishJournal();
// Whether the environment names a service manager (NOTIFY_SOCKET or JOURNAL_STREAM).
bool underServiceManager();
// Writes line as an Info record that the journal lines carry too (the stats line).
void logStats(const std::string& line);

// Values that grant access (connection flags, relay records) are written as this.
extern const char* const masked;

// One " name=value|" field of the body convention.
template <class V>
struct Field {
    const char* name;
    const V& value;
};
template <class V>
inline Field<V> kv(const char* name, const V& value) {
    return Field<V>{name, value};
}
// Writes a text value with its control bytes escaped (\xHH): field values are where
// texts from the network reach the log, and a line feed in one must not start a
// forged line.
void writeText(std::ostream& os, const char* data, std::size_t size);
inline void writeValue(std::ostream& os, const std::string& v) { writeText(os, v.data(), v.size()); }
inline void writeValue(std::ostream& os, const char* v) {
    writeText(os, v, std::char_traits<char>::length(v));
}
template <class V>
inline void writeValue(std::ostream& os, const V& v) {
    os << v;
}
template <class V>
inline std::ostream& operator<<(std::ostream& os, const Field<V>& f) {
    os << ' ' << f.name << '=';
    writeValue(os, f.value);
    return os << '|';
}
// Booleans are written 1 or 0.
inline std::ostream& operator<<(std::ostream& os, const Field<bool>& f) {
    return os << ' ' << f.name << '=' << (f.value ? 1 : 0) << '|';
}

namespace detail {
// The most verbose severity that any output takes now; -1 while there is no sink.
extern std::atomic<int> passLevel;
// Writes one finished line to the outputs whose filters take it (log_record).
void writeRecord(Severity_Level level, const char* line, std::size_t size, std::size_t headSize,
                 long localDay, bool forJournal);
}  // namespace detail

// Whether a record of this severity would be written anywhere: the check made before
// anything of the record is gathered.
inline bool enabled(Severity_Level level) {
    return static_cast<int>(level) <= detail::passLevel.load(std::memory_order_relaxed);
}

}  // namespace loghelper

#include "log_record.h"

// A for statement, not an if, so that an else after the statement cannot attach to
// it; the record is a temporary that writes its line at the end of the statement.
#define LOG_STMT(sev, key)                                                                 \
    for (bool loghelper_pass_ = ::loghelper::enabled(::loghelper::sev); loghelper_pass_;    \
         loghelper_pass_ = false)                                                          \
    ::loghelper::log_record(::loghelper::sev, (key), __FILE__, __LINE__).stream()
