#pragma once

#include <cstddef>
#include <ostream>
#include <string>

#include "log/loghelper.h"

namespace loghelper {

// One log statement while it is being written: LOG_STMT makes one as a temporary,
// the body is streamed into stream(), and the destructor hands the finished line to
// the sink. The line is built once, on the writing thread and outside the sink's
// lock, in a buffer that belongs to the thread:
//
//   [Info ][14:03:07.123456][0x00007f...][key]:body
//    |      |                |           the prefix, then the body, as streamed
//    |      |                the thread's id text, made once per thread
//    |      the local time of day: "HH:MM:SS." made once per second and thread,
//    |      only the microseconds per record
//    the severity's fixed text
//
// Threading: a record lives on the thread that made it and touches only that
// thread's buffer; the sink serializes the writes.
class log_record {
public:
    // Starts the line: head and prefix ("[key][file:line]:" for Error, "[key]:"
    // otherwise). Only made once the severity has passed loghelper::enabled().
    log_record(Severity_Level level, const std::string& key, const char* file, int line);
    log_record(Severity_Level level, const char* key, const char* file, int line);
    // forJournal: the stats line, which the journal lines carry whatever its severity.
    log_record(Severity_Level level, const char* key, const char* file, int line,
               bool forJournal);
    // Writes the line (the sink adds the line feed when the body has none).
    ~log_record();

    log_record(const log_record&) = delete;
    log_record& operator=(const log_record&) = delete;

    // The body's stream, with the state a fresh stream has (decimal, booleans as
    // words) whatever the thread's previous record left in it.
    std::ostream& stream();

    struct thread_buffer;

private:
    void start(const char* key, std::size_t keySize, const char* file, int line);

    const Severity_Level level;
    const bool forJournal = false;
    thread_buffer* buffer = nullptr;
    // A buffer made for this record alone (a record inside another's body, or one
    // written after the thread's own buffer has gone).
    bool ownsBuffer = false;
    // Where the message text (prefix and body) starts: the journal line takes it
    // without the head.
    std::size_t headSize = 0;
    long localDay = 0;
};

}  // namespace loghelper
