#include "relay/relay_record.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

void relay_record::encode(char role, const char* flag, std::size_t length,
                          unsigned char* out78) {
    std::memset(out78, 0, RELAY_RECORD_LEN);
    out78[0] = static_cast<unsigned char>(role);
    if (length > 0) std::memcpy(out78 + 1, flag, std::min(length, RELAY_FLAG_LEN));
}

void relay_record::commit(std::size_t n) {
    // Checked in every build: a read never asks for more than missing(), so only a
    // programming error reaches this.
    if (n > missing()) throw std::out_of_range("relay record: n <= missing()");
    length_ += n;
}

std::size_t relay_record::feed(const void* data, std::size_t n) {
    const std::size_t taken = std::min(n, missing());
    if (taken > 0) std::memcpy(space(), data, taken);
    length_ += taken;
    return taken;
}
