#include "loghelper.h"

#include <cstring>
#include <ios>
#include <mutex>

#include <boost/core/null_deleter.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/filesystem.hpp>
#include <boost/log/attributes/current_thread_id.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/log/support/date_time.hpp>
#include <boost/log/utility/exception_handler.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>
#include <boost/make_shared.hpp>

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

typedef sinks::synchronous_sink<sinks::text_file_backend> file_sink;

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

void make_dirs_quietly(const boost::filesystem::path& dir) {
    if (dir.empty()) return;
    boost::system::error_code ec;
    boost::filesystem::create_directories(dir, ec);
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
    const std::wstring pattern = dir + stem + L".log.%Y-%m-%d-%5N.log";
    const std::wstring backup = dir + stem + L"_bak/";

    try {
        logging::core_ptr core = logging::core::get();
        // A failing sink (unwritable directory, full disk) drops records; it never
        // ends or stalls the process.
        core->set_exception_handler(logging::make_exception_suppressor());

        make_dirs_quietly(boost::filesystem::path(pattern).parent_path());

        auto backend = boost::make_shared<sinks::text_file_backend>(
            keywords::file_name = pattern, keywords::rotation_size = limits.rotation_size,
            keywords::open_mode = std::ios_base::out | std::ios_base::app,
            keywords::auto_flush = true,
            keywords::auto_newline_mode = sinks::auto_newline_mode::insert_if_missing);
        if (limits.time_rotation) {
            backend->set_time_based_rotation(limits.time_rotation);
        } else {
            backend->set_time_based_rotation(sinks::file::rotation_at_time_point(0, 0, 0));
        }
        backend->enable_final_rotation(false);

        try {
            make_dirs_quietly(boost::filesystem::path(backup));
            backend->set_file_collector(sinks::file::make_collector(
                keywords::target = boost::filesystem::path(backup),
                keywords::max_size = limits.max_backup_size,
                keywords::min_free_space = limits.min_free_space));
            backend->scan_for_files();
        } catch (...) {
            // Without a backup folder the files simply stay where they are.
        }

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

void shutdown() {
    std::lock_guard<std::mutex> lock(g_sink_mutex);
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
