#pragma once

// The figures a long scenario reports, and the allowance made for sanitized builds.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace client_test {

// One scenario's figures, printed as one line ("[ FIGURES  ] name: k=v ...") and, when
// CLIENT_FIGURES_FILE names a file, appended to it for the reliability report.
inline void reportFigures(const std::string& scenario,
                          const std::vector<std::pair<std::string, std::string>>& figures) {
    std::string line = scenario + ":";
    for (const auto& f : figures) line += " " + f.first + "=" + f.second;
    std::printf("[ FIGURES  ] %s\n", line.c_str());
    std::fflush(stdout);
    if (const char* path = std::getenv("CLIENT_FIGURES_FILE")) {
        std::ofstream(path, std::ios::app) << line << "\n";
    }
}

// True in builds with AddressSanitizer or ThreadSanitizer, whose slower runs get
// smaller counts and wider time limits.
constexpr bool kSanitized =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#else
    false;
#endif

using std::chrono::milliseconds;
using std::chrono::steady_clock;

inline long msSince(steady_clock::time_point t) {
    return static_cast<long>(
        std::chrono::duration_cast<milliseconds>(steady_clock::now() - t).count());
}

}  // namespace client_test
