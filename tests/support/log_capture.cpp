#include "log_capture.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <boost/filesystem.hpp>

#include "log/loghelper.h"
#include "wait_until.h"

namespace fs = boost::filesystem;

namespace {

// The folder the sink writes into, made on first use and removed at exit.
class LogFolder {
public:
    LogFolder() {
        char pattern[] = "/tmp/logcaptureXXXXXX";
        const char* made = ::mkdtemp(pattern);
        dir = made ? std::string(made) + "/" : std::string("/tmp/");
        loghelper::init(std::wstring(dir.begin(), dir.end()), L"test", loghelper::Info);
        // As the daemon does ("client start|"), the first line is written before any
        // singleton that logs exists, so the logging library's own statics are made
        // first and outlive those singletons at exit.
        LOG_STMT(Info, "") << "tests start|";
    }
    ~LogFolder() {
        loghelper::shutdown();
        boost::system::error_code ignored;
        if (dir != "/tmp/") fs::remove_all(dir, ignored);
    }

    std::string text() const {
        std::string all;
        boost::system::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            if (!fs::is_regular_file(it->path())) continue;
            std::ifstream in(it->path().string(), std::ios::binary);
            std::ostringstream content;
            content << in.rdbuf();
            all += content.str();
        }
        return all;
    }

private:
    std::string dir;
};

LogFolder& folder() {
    static LogFolder f;
    return f;
}

}  // namespace

LogCapture::LogCapture() : start(folder().text().size()) {}

LogCapture::~LogCapture() {
    if (std::getenv("CLIENT_TEST_LOG")) std::fprintf(stderr, "%s", text().c_str());
}

void LogCapture::setUpSink() { folder(); }

std::string LogCapture::text() const {
    const std::string all = folder().text();
    return all.size() > start ? all.substr(start) : std::string();
}

std::size_t LogCapture::count(const std::string& needle) const {
    if (needle.empty()) return 1;  // trivially present; also keeps the scan below finite
    const std::string all = text();
    std::size_t n = 0;
    for (std::size_t pos = all.find(needle); pos != std::string::npos;
         pos = all.find(needle, pos + needle.size())) {
        ++n;
    }
    return n;
}

bool LogCapture::waitFor(const std::string& needle, std::chrono::milliseconds timeout,
                         std::size_t times) const {
    return waitUntil([&] { return count(needle) >= times; }, timeout);
}
