#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/text_escape.h"

// The status texts for the person at the terminal, written to standard output by a
// thread of their own, so that a terminal paused with Ctrl-S or a pipe whose reader
// is slow never stalls the thread that has something to say (the gate link's, most
// of all). Texts queue up to a bound; past it they are dropped and counted, and
// the log says so once per stretch of dropping. The bound limits what piles up, not
// the size of one text: a text that finds no other waiting is always taken.
//
//   terminal_writer::print("force to logout by server| des=%s|\n", description);
//
// The format is the caller's own text and goes out byte for byte; every string
// argument is a value that may come from the network and has its control bytes
// escaped first (text_escape::escapeControls).
//
// Threading: write(), print(), flush() and dropped() may be called from any thread.
// `mutex` guards `queue`, `queuedBytes`, `dropCount`, `dropping`, `busy` and
// `stopping`; the drain thread alone writes to the descriptor. The drain thread
// blocks every asynchronous signal, so that SIGINT, SIGTERM and SIGUSR1 reach the
// main thread and a closed pipe gives EPIPE instead of SIGPIPE.
class terminal_writer {
public:
    // The process's writer for standard output, made on first use. It is never
    // destroyed: at exit its thread may still be blocked on a terminal nobody reads.
    static terminal_writer& instance();
    // The same for standard error (reports of the logging itself: it says nothing
    // in the log when it drops, as it may be writing for the log's own sink).
    static terminal_writer& errors();

    // A writer on fd holding at most maxQueuedBytes of unwritten text, or one text of
    // any size when no other waits (tests);
    // logDrops: whether dropping is noted in the log.
    terminal_writer(int fd, std::size_t maxQueuedBytes, bool logDrops = true);
    // Waits for the drain thread, which must be able to finish its current write.
    ~terminal_writer();

    terminal_writer(const terminal_writer&) = delete;
    terminal_writer& operator=(const terminal_writer&) = delete;

    // Queues text as it stands; never blocks on the descriptor.
    void write(std::string text);
    // Waits until everything queued has been written, at most timeout; true when it has.
    bool flush(std::chrono::milliseconds timeout);
    // Texts dropped because the queue was full.
    std::uint64_t dropped() const;

    // printf-style onto the process's writer, string arguments escaped.
    template <class... Args>
    static void print(const char* format, const Args&... args) {
        instance().write(format_escaped(format, args...));
    }
    template <class... Args>
    static std::string format_escaped(const char* format, const Args&... args) {
        const auto held = std::make_tuple(escaped(args)...);
        return std::apply(
            [format](const auto&... values) { return formatted(format, c_arg(values)...); },
            held);
    }

private:
    static std::string escaped(const std::string& s) { return text_escape::escapeControls(s); }
    static std::string escaped(const char* s) { return text_escape::escapeControls(s); }
    template <class T, class = typename std::enable_if<std::is_arithmetic<T>::value>::type>
    static T escaped(T value) {
        return value;
    }
    static const char* c_arg(const std::string& s) { return s.c_str(); }
    template <class T>
    static T c_arg(T value) {
        return value;
    }
    template <class... Values>
    static std::string formatted(const char* format, Values... values) {
        // Without arguments the text goes out as it stands.
        // (never given to snprintf as a format with nothing to fill it).
        if constexpr (sizeof...(Values) == 0) {
            return format;
        } else {
            const int n = std::snprintf(nullptr, 0, format, values...);
            if (n <= 0) return std::string();
            std::string out(static_cast<std::size_t>(n) + 1, '\0');
            std::snprintf(&out[0], out.size(), format, values...);
            out.resize(static_cast<std::size_t>(n));
            return out;
        }
    }

    void drain();
    // Writes all of text to fd, retrying short writes; false when the descriptor fails.
    bool writeAll(const std::string& text);

    const int fd;
    const std::size_t maxQueuedBytes;
    const bool logDrops;
    mutable std::mutex mutex;
    std::condition_variable wake;     // the drain thread waits here for texts
    std::condition_variable drained;  // flush() waits here for an empty queue
    std::deque<std::string> queue;
    std::size_t queuedBytes = 0;
    std::uint64_t dropCount = 0;
    std::uint64_t droppedInStretch = 0;
    bool dropping = false;
    bool busy = false;  // the drain thread holds a text it has not finished writing
    bool stopping = false;
    std::thread thread;
};
