#include "loghelper.h"

#include <cstdlib>
#include <cstring>
#include <ios>
#include <mutex>

#include <boost/core/null_deleter.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/filesystem.hpp>
#include <boost/log/attributes/current_thread_id.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/log/support/date_time.hpp>
#include <boost/log/utility/exception_handler.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>
#include <boost/locale/encoding_utf.hpp>
#include <boost/make_shared.hpp>

#include <sys/stat.h>

#include "log_file_backend.h"
#include "terminal_writer.h"
#include "util.h"

logger_type sLogger;

namespace loghelper {

namespace logging = boost::log;
namespace sinks = boost::log::sinks;
namespace expr = boost::log::expressions;
namespace keywords = boost::log::keywords;
namespace attrs = boost::log::attributes;

const char* const masked = "***";

namespace {

typedef sinks::synchronous_sink<log_file_backend> file_sink;

// The sink registered by init(); guarded because tests may re-initialise.
std::mutex g_sink_mutex;
boost::shared_ptr<file_sink> g_sink;

const char* const kSeverityText[] = {"Fatal", "Error", "Warn ", "Info ", "Debug"};

BOOST_LOG_ATTRIBUTE_KEYWORD(a_severity, "Severity", Severity_Level)
BOOST_LOG_ATTRIBUTE_KEYWORD(a_timestamp, "TimeStamp", boost::posix_time::ptime)
BOOST_LOG_ATTRIBUTE_KEYWORD(a_thread_id, "ThreadID", attrs::current_thread_id::value_type)

// Until init() installs the file sink nothing is written: Boost.Log would otherwise
// fall back to a console sink that prints every severity.
struct DisabledUntilInit {
    DisabledUntilInit() { logging::core::get()->set_logging_enabled(false); }
} g_disabled_until_init;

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

// Hands each formatted journal line to the standard error writer.
class journal_backend
    : public sinks::basic_formatted_sink_backend<char, sinks::concurrent_feeding> {
public:
    void consume(const logging::record_view&, const string_type& line) {
        terminal_writer::errors().write(line + "\n");
    }
};
typedef sinks::synchronous_sink<journal_backend> journal_sink;
boost::shared_ptr<journal_sink> g_journal;  // under g_sink_mutex

// Set on the logging thread around a logStats() record; filters run on that thread.
thread_local bool t_forJournal = false;

const char* journalPriority(Severity_Level level) {
    switch (level) {
        case Fatal: return "<2>";
        case Error: return "<3>";
        case Warn: return "<4>";
        default: return "<6>";
    }
}

}  // namespace

std::ostream& operator<<(std::ostream& os, Severity_Level level) {
    const int v = static_cast<int>(level);
    if (v >= 0 && v <= 4) {
        os << kSeverityText[v];
    } else {
        os << v;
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
        logging::core_ptr core = logging::core::get();
        // A failing sink drops records; it never ends or stalls the process.
        core->set_exception_handler(logging::make_exception_suppressor());

        log_file_backend::settings settings;
        settings.prefix = prefix;
        settings.rotation_size = limits.rotation_size;
        if (limits.time_rotation) {
            settings.time_rotation = limits.time_rotation;
        } else {
            settings.time_rotation = sinks::file::rotation_at_time_point(0, 0, 0);
        }
        settings.report = [](const std::string& text) {
            terminal_writer::errors().write(text + "\n");
        };
        // Where the log folder itself cannot be made the backend says so at the first
        // record; the backup folder inside it need not be reported as well.
        const boost::filesystem::path folder = boost::filesystem::path(prefix).parent_path();
        if (folder.empty() || util::MakeFolders(folder.string(), 0750) == 0) {
            settings.collector = makeCollector(backup, limits, settings.report);
        }

        auto backend = boost::make_shared<log_file_backend>(settings);
        backend->scan_for_files();

        auto sink = boost::make_shared<file_sink>(backend);
        sink->set_formatter(expr::stream
                            << "[" << a_severity << "]["
                            << expr::format_date_time(a_timestamp, "%H:%M:%S.%f") << "]["
                            << a_thread_id << "]" << expr::smessage);
        sink->set_filter(a_severity <= threshold);
        sink->set_exception_handler(logging::make_exception_suppressor());

        {
            std::lock_guard<std::mutex> lock(g_sink_mutex);
            if (g_sink) core->remove_sink(g_sink);
            g_sink = sink;
            core->add_sink(sink);
        }
        core->set_logging_enabled(true);
        static std::once_flag attrs_once;
        std::call_once(attrs_once, [] { logging::add_common_attributes(); });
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
    try {
        auto sink = boost::make_shared<journal_sink>(boost::make_shared<journal_backend>());
        sink->set_filter([](const logging::attribute_value_set& values) {
            const auto level = values["Severity"].extract<Severity_Level>();
            return t_forJournal || (level && *level <= Warn);
        });
        sink->set_formatter(
            [](const logging::record_view& record, logging::formatting_ostream& out) {
                const auto level = record["Severity"].extract<Severity_Level>();
                const Severity_Level l = level ? *level : Info;
                out << journalPriority(l) << '[' << l << ']' << record[expr::smessage];
            });
        sink->set_exception_handler(logging::make_exception_suppressor());
        std::lock_guard<std::mutex> lock(g_sink_mutex);
        if (g_journal) logging::core::get()->remove_sink(g_journal);
        g_journal = sink;
        logging::core::get()->add_sink(sink);
    } catch (...) {
        // The log file still has every line.
    }
}

void logStats(const std::string& line) {
    t_forJournal = true;
    LOG_STMT(Info, "") << line;
    t_forJournal = false;
}

void shutdown() {
    std::lock_guard<std::mutex> lock(g_sink_mutex);
    if (g_journal) {
        logging::core::get()->remove_sink(g_journal);
        g_journal.reset();
    }
    if (g_sink) {
        logging::core::get()->remove_sink(g_sink);
        g_sink->flush();
        g_sink.reset();
    }
    logging::core::get()->set_logging_enabled(false);
}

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
    std::lock_guard<std::mutex> lock(g_sink_mutex);
    // The frontend guards its own filter: records being written meanwhile see either.
    if (g_sink) g_sink->set_filter(a_severity <= threshold);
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

std::string prefix(Severity_Level level, const std::string& key, const char* file, int line) {
    std::string out;
    out.reserve(key.size() + 64);
    out += '[';
    util::appendEscaped(out, key.data(), key.size());
    out += ']';
    if (level == Error) {
        // A compiler cache may hand the compiler the source as a path relative to the
        // build folder; the position is still named from the project's root.
        while (std::strncmp(file, "../", 3) == 0) file += 3;
        out += '[';
        out += file;
        out += ':';
        out += std::to_string(line);
        out += ']';
    }
    out += ':';
    return out;
}

}  // namespace loghelper
