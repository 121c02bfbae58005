#include "control_frame.h"

#include <cstdint>

std::string control_frame::encode(const std::string& payload) {
    const std::uint32_t n = static_cast<std::uint32_t>(payload.size());
    std::string frame;
    frame.reserve(kHeaderSize + payload.size());
    frame.push_back(static_cast<char>((n >> 24) & 0xff));
    frame.push_back(static_cast<char>((n >> 16) & 0xff));
    frame.push_back(static_cast<char>((n >> 8) & 0xff));
    frame.push_back(static_cast<char>(n & 0xff));
    frame += payload;
    return frame;
}

control_frame::result control_frame::decode(const char* data, std::size_t n, std::size_t limit,
                                            std::string& payload, std::size_t& consumed) {
    consumed = 0;
    if (n < kHeaderSize) return result::incomplete;
    const auto byte = [data](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(data[i]));
    };
    const std::uint32_t length = (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
    if (length == 0) return result::empty;
    if (length > limit) return result::too_long;
    if (n - kHeaderSize < length) return result::incomplete;
    payload.assign(data + kHeaderSize, length);
    consumed = kHeaderSize + length;
    return result::complete;
}
