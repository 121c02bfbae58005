#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <boost/log/sinks/basic_sink_backend.hpp>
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
// Threading: consume() and flush() run under the sink frontend's lock, so one at a
// time; nothing here is touched otherwise.
class log_file_backend
    : public boost::log::sinks::basic_formatted_sink_backend<
          char, boost::log::sinks::synchronized_feeding> {
public:
    struct settings {
        // Directory and stem glued as configured; the file names add the rest.
        std::string prefix;
        std::uintmax_t rotation_size = 0;
        // Called once per record while a file is open; true: rotate now.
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

    // Writes one formatted record (a line feed added when it has none).
    void consume(const boost::log::record_view& rec, const string_type& formatted);
    // Nothing is buffered: every record is written to the kernel as it comes.
    void flush() {}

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
    std::chrono::steady_clock::time_point nextOpenAttempt{};
    bool openFailureReported = false;
    bool writeFailureReported = false;
};
