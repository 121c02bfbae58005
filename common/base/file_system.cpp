#include "base/file_system.h"

#include <cerrno>
#include <cstdio>

#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string exePath() {
    // readlink cuts a long target silently: a result that fills the buffer may have
    // been cut, so the buffer grows until the whole path fits with room to spare.
    std::string buf(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", &buf[0], buf.size());
        if (n <= 0) return std::string();
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
}

std::string directoryOf(std::string path) {
    for (char& c : path) {
        if (c == '\\') c = '/';
    }
    std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) return std::string();
    path.erase(slash);
    if (!path.empty() && path.back() == '/') {
        slash = path.rfind('/');
        path.erase(slash);
    }
    return path;
}

bool isDirectory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string file_system::getExeDirpath() {
    const std::string path = exePath();
    std::printf("%s\n", path.c_str());
    std::fflush(stdout);
    return directoryOf(path);
}

std::string file_system::ExeDirpathQuiet() { return directoryOf(exePath()); }

bool file_system::IsFileExistent(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return false;
    return !S_ISDIR(st.st_mode);
}

int file_system::MakeFolders(const std::string& path, unsigned mode) {
    if (path.empty()) return 0;
    std::string::size_type at = 0;
    for (;;) {
        at = path.find('/', at + 1);
        const std::string part = path.substr(0, at);
        if (::mkdir(part.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return errno;
        if (at == std::string::npos) break;
    }
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return errno;
    return S_ISDIR(st.st_mode) ? 0 : EEXIST;
}

bool file_system::MakeDir(const std::string& path) {
    if (path.empty()) return false;
    for (std::string::size_type i = 1; i < path.size(); ++i) {
        if (path[i] != '/') continue;
        const std::string part = path.substr(0, i);
        if (!isDirectory(part)) ::mkdir(part.c_str(), 0775);
    }
    if (!isDirectory(path)) ::mkdir(path.c_str(), 0775);
    return isDirectory(path) && ::access(path.c_str(), W_OK) == 0;
}
