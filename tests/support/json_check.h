#pragma once

// Whether a text is one JSON document as RFC 8259 has it, UTF-8 included: what any
// strict reader (jq, Python's json, a browser) will take. Only says yes or no, with
// the offset of the first fault; it builds no value.

#include <cctype>
#include <cstddef>
#include <string>

namespace client_test {

class JsonCheck {
public:
    // True when text is one value with nothing but white space around it; else false
    // with the offset of the first byte that is wrong in *at.
    static bool valid(const std::string& text, std::size_t* at = nullptr) {
        JsonCheck c(text);
        c.space();
        const bool ok = c.value(0) && (c.space(), c.pos == text.size());
        if (!ok && at) *at = c.pos;
        return ok;
    }

private:
    explicit JsonCheck(const std::string& t) : text(t) {}

    bool more() const { return pos < text.size(); }
    unsigned char peek() const { return static_cast<unsigned char>(text[pos]); }
    void space() {
        while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos;
    }
    bool literal(const char* word) {
        const std::string w(word);
        if (text.compare(pos, w.size(), w) != 0) return false;
        pos += w.size();
        return true;
    }

    bool value(int depth) {
        if (depth > 64 || !more()) return false;
        switch (peek()) {
            case '{': return members(depth);
            case '[': return elements(depth);
            case '"': return string();
            case 't': return literal("true");
            case 'f': return literal("false");
            case 'n': return literal("null");
            default: return number();
        }
    }
    bool members(int depth) {
        ++pos;
        space();
        if (more() && peek() == '}') return ++pos, true;
        for (;;) {
            space();
            if (!more() || peek() != '"' || !string()) return false;
            space();
            if (!more() || peek() != ':') return false;
            ++pos;
            space();
            if (!value(depth + 1)) return false;
            space();
            if (!more()) return false;
            if (peek() == '}') return ++pos, true;
            if (peek() != ',') return false;
            ++pos;
        }
    }
    bool elements(int depth) {
        ++pos;
        space();
        if (more() && peek() == ']') return ++pos, true;
        for (;;) {
            space();
            if (!value(depth + 1)) return false;
            space();
            if (!more()) return false;
            if (peek() == ']') return ++pos, true;
            if (peek() != ',') return false;
            ++pos;
        }
    }
    bool digits() {
        const std::size_t from = pos;
        while (more() && peek() >= '0' && peek() <= '9') ++pos;
        return pos > from;
    }
    bool number() {
        if (more() && peek() == '-') ++pos;
        if (more() && peek() == '0') {
            ++pos;
        } else if (!digits()) {
            return false;
        }
        if (more() && peek() == '.' && (++pos, !digits())) return false;
        if (more() && (peek() == 'e' || peek() == 'E')) {
            ++pos;
            if (more() && (peek() == '+' || peek() == '-')) ++pos;
            if (!digits()) return false;
        }
        return true;
    }
    bool string() {
        ++pos;
        while (more()) {
            const unsigned char c = peek();
            if (c == '"') return ++pos, true;
            if (c < 0x20) return false;
            if (c == '\\') {
                ++pos;
                if (!more()) return false;
                const unsigned char e = peek();
                if (e == 'u') {
                    for (int i = 0; i < 4; ++i) {
                        ++pos;
                        if (!more() || !std::isxdigit(peek())) return false;
                    }
                } else if (std::string("\"\\/bfnrt").find(static_cast<char>(e)) == std::string::npos) {
                    return false;
                }
                ++pos;
                continue;
            }
            if (c < 0x80) {
                ++pos;
                continue;
            }
            if (!utf8()) return false;
        }
        return false;
    }
    // One multi-byte UTF-8 sequence: no overlong form, no surrogate, nothing past U+10FFFF.
    bool utf8() {
        const unsigned char c = peek();
        int n = 0;
        unsigned long cp = 0;
        if (c >= 0xc2 && c <= 0xdf) {
            n = 1;
            cp = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            n = 2;
            cp = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        for (int i = 1; i <= n; ++i) {
            if (pos + i >= text.size()) return false;
            const unsigned char k = static_cast<unsigned char>(text[pos + i]);
            if ((k & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (k & 0x3f);
        }
        if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10ffff ||
            (cp >= 0xd800 && cp <= 0xdfff)) {
            return false;
        }
        pos += static_cast<std::size_t>(n) + 1;
        return true;
    }

    const std::string& text;
    std::size_t pos = 0;
};

}  // namespace client_test
