#include "base/text_escape.h"

void text_escape::appendEscaped(std::string& out, const char* data, std::size_t size) {
    static const char kHex[] = "0123456789abcdef";
    const char* end = data + size;
    while (data != end) {
        const char* plain = data;
        while (plain != end && static_cast<unsigned char>(*plain) >= 0x20 && *plain != 0x7f) {
            ++plain;
        }
        out.append(data, plain);
        if (plain == end) break;
        const unsigned char c = static_cast<unsigned char>(*plain);
        const char escaped[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xf]};
        out.append(escaped, sizeof(escaped));
        data = plain + 1;
    }
}

std::string text_escape::escapeControls(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    appendEscaped(out, s.data(), s.size());
    return out;
}
