/*
 * Points the process log at a directory made for this object and answers queries by rereading the
 * files there. text() joins their contents, count() searches that text and waitFor() polls
 * count(), so nothing is cached between calls.
 */
#include "log_capture.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/filesystem.hpp>

namespace fs = boost::filesystem;

namespace {

// Widens char by char without decoding, which is enough for the ASCII path built below.
std::wstring widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

}  // namespace

LogCapture::LogCapture(loghelper::Severity_Level threshold) {
    char pattern[] = "/tmp/logcaptureXXXXXX";
    const char* made = ::mkdtemp(pattern);
    dir = made ? std::string(made) + "/" : std::string("/tmp/");
    loghelper::init(widen(dir), L"test", threshold);
}

LogCapture::~LogCapture() {
    loghelper::shutdown();
    boost::system::error_code ignored;
    // When mkdtemp failed, dir is the shared /tmp/ itself, which must not be deleted.
    if (dir != "/tmp/") fs::remove_all(dir, ignored);
}

std::string LogCapture::text() const {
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

std::size_t LogCapture::count(const std::string& needle) const {
    if (needle.empty()) return 1;  // trivially present; also keeps the scan below finite
    const std::string all = text();
    std::size_t n = 0;
    // Matches do not overlap: "aa" is found twice in "aaaa", not three times.
    for (std::size_t pos = all.find(needle); pos != std::string::npos;
         pos = all.find(needle, pos + needle.size())) {
        ++n;
    }
    return n;
}

bool LogCapture::waitFor(const std::string& needle, std::chrono::milliseconds timeout,
                         std::size_t times) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Counting comes before the deadline test, so even a zero timeout looks once.
        if (count(needle) >= times) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}
