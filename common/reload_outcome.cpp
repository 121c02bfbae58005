#include "reload_outcome.h"

#include <cerrno>
#include <cstdio>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

#include "util.h"

namespace {

const char* const kFileName = "reload.result";
const std::chrono::milliseconds kPoll(20);

bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::string reload_outcome::pathIn(const std::string& folder) {
    return folder.empty() ? std::string() : folder + "/" + kFileName;
}

reload_outcome::reload_outcome(std::string p) : path(std::move(p)), pid(::getpid()) {}

bool reload_outcome::record(const std::vector<std::string>& problems) {
    if (path.empty()) return true;
    std::string text = std::to_string(pid) + " " + std::to_string(++count) +
                       (problems.empty() ? " applied\n" : " refused\n");
    // One problem a line: a line feed inside one would start a forged line.
    for (const std::string& problem : problems) text += util::escapeControls(problem) + "\n";
    const std::string written = path + ".new";
    // Never through a link planted at either name; readable by the service's group,
    // which the operator's --reload may run as.
    const int fd = ::open(written.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                          0640);
    if (fd < 0) return false;
    const bool ok = writeAll(fd, text);
    const int savedErrno = errno;
    ::close(fd);
    if (!ok || ::rename(written.c_str(), path.c_str()) != 0) {
        const int err = ok ? errno : savedErrno;
        ::unlink(written.c_str());
        errno = err;
        return false;
    }
    return true;
}

std::string reload_outcome::snapshot(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::string();
    std::string text;
    char buf[4096];
    // Bounded: the worker writes a few lines; a file grown huge is not ours to read.
    while (text.size() < (1u << 20)) {
        const ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

bool reload_outcome::parse(const std::string& text, answer& out) {
    std::istringstream in(text);
    std::string head;
    if (!std::getline(in, head)) return false;
    long pidValue = 0;
    unsigned long countValue = 0;
    char word[16] = {0};
    if (std::sscanf(head.c_str(), "%ld %lu %15s", &pidValue, &countValue, word) != 3) return false;
    const std::string outcome(word);
    if (outcome != "applied" && outcome != "refused") return false;
    out.applied = outcome == "applied";
    out.problems.clear();
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) out.problems.push_back(line);
    }
    return true;
}

bool reload_outcome::await(const std::string& path, const std::string& before,
                           std::chrono::milliseconds timeout, answer& out) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const std::string now = snapshot(path);
        if (now != before && parse(now, out)) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        util::sleepFor(kPoll);
    }
}
