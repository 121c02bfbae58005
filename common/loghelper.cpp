#include "loghelper.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/locale/encoding_utf.hpp>
#include <boost/log/sinks/text_file_backend.hpp>

#include <sys/stat.h>

#include "journal_lines.h"
#include "log_file_backend.h"
#include "terminal_writer.h"
#include "util.h"

namespace loghelper {

namespace sinks = boost::log::sinks;
namespace keywords = boost::log::keywords;

const char* const masked = "***";

namespace detail {
std::atomic<int> passLevel{-1};
}  // namespace detail

namespace {

const char* const kSeverityText[] = {"Fatal", "Error", "Warn ", "Info ", "Debug"};

// The outputs. Threading: `mutex` guards every field and serializes the writes to
// the file; passLevel is recomputed under it whenever a field changes.
struct sink_state {
    std::mutex mutex;
    std::unique_ptr<log_file_backend> file;
    int threshold = -1;
    // Shared with the writers, which use it outside the lock.
    std::shared_ptr<journal_lines> journal;

    void updatePassLevel() {
        int pass = -1;
        if (file) pass = std::max(threshold, journal ? static_cast<int>(Warn) : -1);
        detail::passLevel.store(pass, std::memory_order_relaxed);
    }
};

// Never destroyed: objects destroyed at exit may still log from their destructors,
// and a file left open is closed by the kernel.
sink_state& sinkState() {
    static sink_state* const state = new sink_state;
    return *state;
}

std::string narrow(const std::wstring& w) {
    return boost::locale::conv::utf_to_utf<char>(w.data(), w.data() + w.size());
}

// The backup folder's collector, or none (closed files then stay where they are)
// when the folder cannot be made, or is a link that would take the files, and the
// deletion of the oldest, somewhere else.
boost::shared_ptr<sinks::file::collector> makeCollector(
    const std::string& backup, const SinkLimits& limits,
    const std::function<void(const std::string&)>& report) {
    struct stat st;
    if (::lstat(backup.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        report("log backup folder " + backup + " is a symbolic link, not used");
        return nullptr;
    }
    const boost::system::error_code ec(util::MakeFolders(backup, 0750),
                                       boost::system::system_category());
    if (ec) {
        report("log backup folder " + backup + " cannot be made: " + ec.message());
        return nullptr;
    }
    try {
        return sinks::file::make_collector(keywords::target = boost::filesystem::path(backup),
                                           keywords::max_size = limits.max_backup_size,
                                           keywords::min_free_space = limits.min_free_space);
    } catch (const std::exception& e) {
        report("log backup folder " + backup + " cannot be used: " + e.what());
        return nullptr;
    }
}

void writeJournal(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) terminal_writer::errors().write(line);
}

std::shared_ptr<journal_lines> currentJournal() {
    sink_state& state = sinkState();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.file ? state.journal : nullptr;
}

}  // namespace

const char* severityText(Severity_Level level) {
    const int v = static_cast<int>(level);
    return v >= 0 && v <= 4 ? kSeverityText[v] : nullptr;
}

std::ostream& operator<<(std::ostream& os, Severity_Level level) {
    const char* text = severityText(level);
    if (text != nullptr) {
        os << text;
    } else {
        os << static_cast<int>(level);
    }
    return os;
}

void init(const std::wstring& dir, const std::wstring& stem, Severity_Level threshold) {
    init(dir, stem, threshold, SinkLimits());
}

void init(const std::wstring& dir, const std::wstring& stem, Severity_Level threshold,
          const SinkLimits& limits) {
    // Plain concatenation: a directory without a trailing "/" glues the stem to it.
    const std::string prefix = narrow(dir + stem);
    const std::string backup = prefix + "_bak";

    try {
        log_file_backend::settings settings;
        settings.prefix = prefix;
        settings.rotation_size = limits.rotation_size;
        // Empty: daily at 00:00:00 local time.
        settings.time_rotation = limits.time_rotation;
        settings.report = [](const std::string& text) {
            terminal_writer::errors().write(text + "\n");
        };
        // Where the log folder itself cannot be made the backend says so at the first
        // record; the backup folder inside it need not be reported as well.
        const boost::filesystem::path folder = boost::filesystem::path(prefix).parent_path();
        if (folder.empty() || util::MakeFolders(folder.string(), 0750) == 0) {
            settings.collector = makeCollector(backup, limits, settings.report);
        }

        std::unique_ptr<log_file_backend> backend(new log_file_backend(settings));
        backend->scan_for_files();

        sink_state& state = sinkState();
        std::lock_guard<std::mutex> lock(state.mutex);
        state.file = std::move(backend);
        state.threshold = threshold;
        state.updatePassLevel();
    } catch (...) {
        // Logging is a diagnostic aid; the daemon goes on without it.
    }
}

bool underServiceManager() {
    for (const char* name : {"NOTIFY_SOCKET", "JOURNAL_STREAM"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return true;
    }
    return false;
}

void enableJournalLines() {
    sink_state& state = sinkState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.journal = std::make_shared<journal_lines>(journal_lines::settings());
    state.updatePassLevel();
}

void journalStep(bool gateUp) {
    const std::shared_ptr<journal_lines> journal = currentJournal();
    if (journal) writeJournal(journal->step(gateUp));
}

void finishJournal() {
    const std::shared_ptr<journal_lines> journal = currentJournal();
    if (journal) writeJournal(journal->finish());
}

void logStats(const std::string& line) {
    // Written while there is a sink, whatever the file's threshold: the journal
    // lines carry it.
    if (detail::passLevel.load(std::memory_order_relaxed) < 0) return;
    log_record(Info, "", __FILE__, __LINE__, true).stream() << line;
}

void shutdown() {
    sink_state& state = sinkState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.file.reset();
    state.journal.reset();
    state.threshold = -1;
    state.updatePassLevel();
}

namespace detail {

void writeRecord(Severity_Level level, const char* line, std::size_t size, std::size_t headSize,
                 long localDay, bool forJournal) {
    sink_state& state = sinkState();
    std::shared_ptr<journal_lines> journal;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.file && static_cast<int>(level) <= state.threshold) {
            state.file->write(line, size, localDay);
        }
        if (state.file && (level <= Info || forJournal)) journal = state.journal;
    }
    if (!journal) return;
    // The message text (prefix and body) without the line feed; the journal's line
    // is weighed and written outside the file's lock.
    std::size_t end = size;
    if (end > headSize && line[end - 1] == '\n') --end;
    const std::string_view text(line + headSize, end - headSize);
    if (level > Warn && !forJournal && !journal_lines::takesInfo(text)) return;
    writeJournal(journal->take(level, std::string(text), forJournal));
}

}  // namespace detail

void writeText(std::ostream& os, const char* data, std::size_t size) {
    const char* end = data + size;
    const char* at = data;
    while (at != end && static_cast<unsigned char>(*at) >= 0x20 && *at != 0x7f) ++at;
    if (at == end) {
        os.write(data, static_cast<std::streamsize>(size));
        return;
    }
    std::string escaped;
    util::appendEscaped(escaped, data, size);
    os << escaped;
}

void setThreshold(Severity_Level threshold) {
    sink_state& state = sinkState();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.file) return;
    state.threshold = threshold;
    state.updatePassLevel();
}

bool thresholdFor(int logLevel, Severity_Level& threshold) {
    if (logLevel == 0) {
        threshold = Info;
        return true;
    }
    if (logLevel < Error || logLevel > Debug) return false;
    threshold = static_cast<Severity_Level>(logLevel);
    return true;
}

}  // namespace loghelper
