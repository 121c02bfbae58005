#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/shared_ptr.hpp>

// The rotating log file: <prefix>.log.<YYYY-MM-DD>-<NNNNN>.log, appended to, rotated
// before a record would bring it to the rotation size and at the first record after
// the time rotation says so, each closed file handed to Boost.Log's file collector
// (which moves it into the backup folder and keeps that folder within its limits).
//
// It takes the place of Boost.Log's text file backend for one reason: that backend
// opens its files itself and follows a symbolic link planted at the file's name,
// which, for a daemon running as root, lets whoever can write the log directory have
// a file of their choice appended to. Here every file is opened with O_NOFOLLOW.
// A folder that cannot be made, a file that cannot be opened (a link among them) or
// written is reported once through `report` with its path and reason (again only
// after it has worked in between); the records meanwhile are dropped, and opening is
// tried again at most once a second.
//
// The daily rotation needs no clock of its own: each record brings the local day
// number of its time stamp, and the first record of a later day than the ones
// before it rotates the file (local midnight has passed since the last record).
//
// Threading: write() runs under the sink's lock (loghelper), so one at a time;
// nothing here is touched otherwise.
class log_file_backend {
public:
    struct settings {
        // Directory and stem glued as configured; the file names add the rest.
        std::string prefix;
        std::uintmax_t rotation_size = 0;
        // Called once per record while a file is open; true: rotate now. Empty: at
        // the first record of each new local day.
        std::function<bool()> time_rotation;
        // Receives each closed file; may be empty (the files then stay where they are).
        boost::shared_ptr<boost::log::sinks::file::collector> collector;
        // Receives the texts about paths that cannot be used.
        std::function<void(const std::string&)> report;
    };

    explicit log_file_backend(settings s);
    // Closes the open file where it is (no final rotation).
    ~log_file_backend();

    log_file_backend(const log_file_backend&) = delete;
    log_file_backend& operator=(const log_file_backend&) = delete;

    // Writes one line (a line feed added when it has none); localDay numbers the
    // local day of the record's time stamp (days since 1970-01-01, local time).
    // Nothing is buffered: every record is written to the kernel as it comes.
    void write(const char* line, std::size_t size, long localDay);

    // Continues the file counter after the highest one found in the backup folder.
    void scan_for_files();
    // The name of the open file, or empty.
    const std::string& current_file() const { return fileName; }

private:
    // The next file's name: the local date now and the counter, which then grows.
    std::string nextFileName();
    bool openFile();
    void closeFile();
    void rotate();
    // Writes all of data; false (reported once) when the file refuses.
    bool writeAll(const char* data, std::size_t size);
    void reportOnce(bool& reported, const std::string& text);

    const settings config;
    // The pattern's folder, made absolute when the backend is made, and its file name.
    const std::string directory;
    const std::string namePrefix;
    unsigned counter = 0;
    int fd = -1;
    std::string fileName;
    std::uintmax_t written = 0;
    // The latest local day a record has brought; 0 before the first record.
    long lastDay = 0;
    std::chrono::steady_clock::time_point nextOpenAttempt{};
    bool openFailureReported = false;
    bool writeFailureReported = false;
};
