#pragma once

// Looking through what a program printed or logged.

#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

namespace client_test {

inline size_t countOf(const std::string& text, const std::string& needle) {
    size_t n = 0;
    // Moving on by one character, not by needle's length, counts overlapping matches too: "aa"
    // occurs twice in "aaa".
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

inline std::vector<std::string> linesWith(const std::string& text, const std::string& needle) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(needle) != std::string::npos) lines.push_back(line);
    }
    return lines;
}

// The key of a log line: the fourth bracketed field ([severity][time][thread][key]).
inline std::string logKey(const std::string& line) {
    size_t at = 0;
    // Leaves at on the third ']'. In "[I][t][7][net] up" it goes 2, 5, 8, so the key starts at 10
    // and is "net".
    for (int field = 0; field < 3 && at != std::string::npos; ++field) at = line.find(']', at + 1);
    if (at == std::string::npos || at + 1 >= line.size() || line[at + 1] != '[') return "";
    const size_t end = line.find(']', at + 2);
    return end == std::string::npos ? "" : line.substr(at + 2, end - at - 2);
}

// Whether every one of lines occurs in text from `from` on, each after the one before.
inline bool linesInOrder(const std::string& text, size_t from,
                         const std::vector<std::string>& lines) {
    size_t at = from;
    for (const std::string& line : lines) {
        at = text.find(line, at);
        if (at == std::string::npos) return false;
        at += line.size();
    }
    return true;
}

}  // namespace client_test
