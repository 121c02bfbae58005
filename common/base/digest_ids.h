#pragma once

#include <string>

// The texts the gate protocol carries in place of a password and as a connection's
// key: an MD5 digest in hex, and the transaction id.
class digest_ids {
public:
    // Lowercase hex MD5 of the bytes of s (32 characters).
    static std::string getmd5(const std::string& s);
    // "%04x%08x%03x-%05x" of kind, seconds, seq >> 20 and low & 0xfffff.
    static std::string GenTransID(int kind, const long& seconds, const unsigned& seq,
                                  const int& low);
};
