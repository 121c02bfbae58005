#include "base/digest_ids.h"

#include "base/md5.h"

std::string digest_ids::getmd5(const std::string& s) { return MD5(s).toString(); }

namespace {

// v in lowercase hex, at least width digits (zero-padded), as printf's %0*x writes it.
char* putHex(char* out, unsigned long long v, int width) {
    static const char kHex[] = "0123456789abcdef";
    char digits[16];
    int n = 0;
    do {
        digits[n++] = kHex[v & 0xf];
        v >>= 4;
    } while (v != 0);
    for (int i = n; i < width; ++i) *out++ = '0';
    while (n > 0) *out++ = digits[--n];
    return out;
}

}  // namespace

std::string digest_ids::GenTransID(int kind, const long& seconds, const unsigned& seq, const int& low) {
    // Once per accepted connection: written digit by digit, without printf's parsing.
    char buf[48];
    char* p = putHex(buf, static_cast<unsigned>(kind), 4);
    p = putHex(p, static_cast<unsigned long>(seconds), 8);
    p = putHex(p, seq >> 20, 3);
    *p++ = '-';
    p = putHex(p, static_cast<unsigned>(low) & 0xfffffu, 5);
    return std::string(buf, static_cast<std::size_t>(p - buf));
}
