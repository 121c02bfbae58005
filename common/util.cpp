// File queries, digests and ids. Daemon control lives in util_daemon.cpp and the
// supervisor in util_monitor.cpp.
#include "util.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "md5.h"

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

// Cuts the last component: "/opt/app/prog" gives "/opt/app". A path without a slash and a file
// directly under the root both give an empty string.
std::string directoryOf(std::string path) {
    for (char& c : path) {
        if (c == '\\') c = '/';
    }
    std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) return std::string();
    path.erase(slash);
    // A doubled separator leaves one slash behind: "/a//b" is first cut to "/a/", then to "/a".
    // The rfind cannot miss here, since the last character is a slash.
    if (!path.empty() && path.back() == '/') {
        slash = path.rfind('/');
        path.erase(slash);
    }
    return path;
}

}  // namespace

std::string util::getExeDirpath() {
    const std::string path = exePath();
    std::printf("%s\n", path.c_str());
    std::fflush(stdout);
    return directoryOf(path);
}

std::string util::ExeDirpathQuiet() { return directoryOf(exePath()); }

bool util::IsFileExistent(const std::string& path) {
    struct stat st;
    // Every stat failure counts as absent, so a dangling link or a parent that may not be searched
    // also gives false.
    if (::stat(path.c_str(), &st) != 0) return false;
    return !S_ISDIR(st.st_mode);
}

void util::appendEscaped(std::string& out, const char* data, std::size_t size) {
    static const char kHex[] = "0123456789abcdef";
    const char* end = data + size;
    while (data != end) {
        const char* plain = data;
        // Without the cast, a platform with signed char would see UTF-8 bytes as negative, below
        // 0x20, and escape them.
        while (plain != end && static_cast<unsigned char>(*plain) >= 0x20 && *plain != 0x7f) {
            ++plain;
        }
        out.append(data, plain);
        if (plain == end) break;
        const unsigned char c = static_cast<unsigned char>(*plain);
        // A newline, 0x0a, has the halves 0 and 10 and becomes \x0a. The array has no terminator,
        // so the append needs its size.
        const char escaped[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xf]};
        out.append(escaped, sizeof(escaped));
        data = plain + 1;
    }
}

std::string util::escapeControls(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    appendEscaped(out, s.data(), s.size());
    return out;
}

std::string util::getmd5(const std::string& s) { return MD5(s).toString(); }

namespace {

// v in lowercase hex, at least width digits (zero-padded), as printf's %0*x writes it.
char* putHex(char* out, unsigned long long v, int width) {
    static const char kHex[] = "0123456789abcdef";
    char digits[16];
    int n = 0;
    // Runs at least once, so that zero still yields a digit. Digits come out lowest first: 0x2f
    // with width 4 stores f, 2, then writes 00 and 2f.
    do {
        digits[n++] = kHex[v & 0xf];
        v >>= 4;
    } while (v != 0);
    for (int i = n; i < width; ++i) *out++ = '0';
    while (n > 0) *out++ = digits[--n];
    return out;
}

}  // namespace

std::string util::GenTransID(int kind, const long& seconds, const unsigned& seq, const int& low) {
    // Once per accepted connection: written digit by digit, without printf's parsing.
    char buf[48];
    // The cast to unsigned keeps a negative kind at 8 digits instead of 16. The longest id is then
    // 8 + 16 + 3 + 1 + 5 = 33 characters, within buf.
    char* p = putHex(buf, static_cast<unsigned>(kind), 4);
    p = putHex(p, static_cast<unsigned long>(seconds), 8);
    p = putHex(p, seq >> 20, 3);
    *p++ = '-';
    p = putHex(p, static_cast<unsigned>(low) & 0xfffffu, 5);
    return std::string(buf, static_cast<std::size_t>(p - buf));
}

void util::setSignalHandler(int signal, void (*handler)(int)) {
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(signal, &action, nullptr);
}

void util::sleepFor(std::chrono::milliseconds d) {
    if (d.count() <= 0) return;
    struct timespec left;
    left.tv_sec = static_cast<time_t>(d.count() / 1000);
    // 2500 ms becomes 2 s and 500000000 ns; nanosleep rejects a nanosecond part of a full second
    // or more.
    left.tv_nsec = static_cast<long>(d.count() % 1000) * 1000000L;
    // The supervisor's SIGCHLD and forwarding handlers interrupt sleeps; the rest of
    // the pause still follows.
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

std::string util::getTimeString(const char* format) {
    char buf[64];
    const std::time_t now = std::time(nullptr);
    struct tm tmv;
    ::localtime_r(&now, &tmv);
    // strftime returns 0 when the text does not fit and leaves buf unspecified; building the
    // string from n then gives an empty one.
    const std::size_t n = std::strftime(buf, sizeof(buf), format, &tmv);
    return std::string(buf, n);
}
