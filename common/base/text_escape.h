#pragma once

#include <cstddef>
#include <string>

// Text from the network made safe to show: every control byte (C0 and DEL) written as
// \xHH, so that a value from a peer can neither break a log line nor drive the
// terminal. Every other byte, UTF-8 included, stays as it is.
class text_escape {
public:
    // The text with its control bytes escaped.
    static std::string escapeControls(const std::string& s);
    // The same, appended to out.
    static void appendEscaped(std::string& out, const char* data, std::size_t size);
};
