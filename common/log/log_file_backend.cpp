#include "log/log_file_backend.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include "base/file_system.h"

namespace {

// A refused open or folder is tried again after this, not on every record.
const std::chrono::seconds kRetryOpen(1);

std::string folderOf(const std::string& prefix) {
    boost::filesystem::path folder = boost::filesystem::path(prefix).parent_path();
    boost::system::error_code ec;
    if (folder.empty()) folder = boost::filesystem::current_path(ec);
    if (folder.is_relative()) folder = boost::filesystem::absolute(folder);
    return folder.string();
}

std::string nameOf(const std::string& prefix) {
    const std::string::size_type slash = prefix.rfind('/');
    return slash == std::string::npos ? prefix : prefix.substr(slash + 1);
}

}  // namespace

log_file_backend::log_file_backend(settings s)
    : config(std::move(s)), directory(folderOf(config.prefix)), namePrefix(nameOf(config.prefix)) {}

log_file_backend::~log_file_backend() { closeFile(); }

void log_file_backend::scan_for_files() {
    if (!config.collector) return;
    try {
        config.collector->scan_for_files(boost::log::sinks::file::scan_matching,
                                         boost::filesystem::path(namePrefix + ".log.%Y-%m-%d-%5N.log"),
                                         &counter);
    } catch (const std::exception& e) {
        // Without the scan the counter starts at 0: a name may be reused, nothing is lost.
        if (config.report) config.report(std::string("log backup folder cannot be scanned: ") + e.what());
    }
}

std::string log_file_backend::nextFileName() {
    char date[16];
    const std::time_t now = std::time(nullptr);
    struct tm local;
    ::localtime_r(&now, &local);
    std::strftime(date, sizeof(date), "%Y-%m-%d", &local);
    char number[16];
    std::snprintf(number, sizeof(number), "%05u", counter++);
    return directory + "/" + namePrefix + ".log." + date + "-" + number + ".log";
}

void log_file_backend::reportOnce(bool& reported, const std::string& text) {
    if (reported) return;
    reported = true;
    if (config.report) config.report(text);
}

bool log_file_backend::openFile() {
    const auto now = std::chrono::steady_clock::now();
    if (now < nextOpenAttempt) return false;
    // A name that could not be opened is tried again, so that failures do not use up
    // the counter.
    if (fileName.empty()) fileName = nextFileName();

    // Log lines name users and addresses: folders 0750 and files 0640 at most.
    const int made = file_system::MakeFolders(directory, 0750);
    const boost::system::error_code ec(made, boost::system::system_category());
    if (ec) {
        const std::string why = ec == boost::system::errc::file_exists
                                    ? std::string("something else has its name")
                                    : ec.message();
        reportOnce(openFailureReported, "log folder " + directory + " cannot be made: " + why);
        nextOpenAttempt = now + kRetryOpen;
        return false;
    }
    fd = ::open(fileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd < 0) {
        const int err = errno;
        reportOnce(openFailureReported,
                   "log file " + fileName + " cannot be opened: " +
                       (err == ELOOP ? std::string("it is a symbolic link, not followed")
                                     : std::string(std::strerror(err))));
        nextOpenAttempt = now + kRetryOpen;
        return false;
    }
    openFailureReported = false;
    struct stat st;
    written = ::fstat(fd, &st) == 0 ? static_cast<std::uintmax_t>(st.st_size) : 0;
    return true;
}

void log_file_backend::closeFile() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    fileName.clear();
    written = 0;
}

void log_file_backend::rotate() {
    const std::string closed = fileName;
    closeFile();
    if (!config.collector) return;
    // Only a file that is still ours and still there goes to the backup folder.
    struct stat st;
    if (::lstat(closed.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    try {
        config.collector->store_file(boost::filesystem::path(closed));
    } catch (const std::exception& e) {
        if (config.report) config.report("log file " + closed + " cannot be moved to the backup folder: " + e.what());
    }
}

bool log_file_backend::writeAll(const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            reportOnce(writeFailureReported, "log file " + fileName + " cannot be written: " +
                                                 std::strerror(n < 0 ? errno : EIO));
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
        written += static_cast<std::uintmax_t>(n);
    }
    return true;
}

void log_file_backend::write(const char* line, std::size_t size, long localDay) {
    // Records reach the lock slightly out of time order across threads: a day is
    // new only when it is later than every day seen.
    const bool newDay = localDay > lastDay && lastDay != 0;
    if (localDay > lastDay) lastDay = localDay;
    if (fd >= 0 && (written + size >= config.rotation_size ||
                    (config.time_rotation ? config.time_rotation() : newDay))) {
        rotate();
    }
    if (fd < 0 && !openFile()) return;

    const bool hasNewline = size > 0 && line[size - 1] == '\n';
    // The record and its line feed in one call, so that lines of a restarted process
    // sharing the file never interleave.
    struct iovec parts[2];
    parts[0].iov_base = const_cast<char*>(line);
    parts[0].iov_len = size;
    parts[1].iov_base = const_cast<char*>("\n");
    parts[1].iov_len = hasNewline ? 0 : 1;
    const std::size_t total = parts[0].iov_len + parts[1].iov_len;
    ssize_t n;
    do {
        n = ::writev(fd, parts, 2);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(total)) {
        written += total;
        writeFailureReported = false;
        return;
    }
    if (n < 0) {
        reportOnce(writeFailureReported,
                   "log file " + fileName + " cannot be written: " + std::strerror(errno));
        return;
    }
    // A short write: the rest of the line, piece by piece.
    written += static_cast<std::uintmax_t>(n);
    const std::size_t done = static_cast<std::size_t>(n);
    if (done < size) {
        if (!writeAll(line + done, size - done)) return;
    }
    if (!hasNewline) writeAll("\n", 1);
}
