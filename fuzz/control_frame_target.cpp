#include "fuzz_targets.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "control_frame.h"

// Input: one byte that picks the limit (0 .. 255, then scaled), then the bytes a
// control socket peer sends, decoded after every read of a length the seed varies, as
// the control session collects them. The verdict never changes once given; a frame
// is exactly its header's length; encode() gives back the same bytes.
int fuzz_control_frame(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::size_t limit = static_cast<std::size_t>(data[0]) * 3;
    const char* wire = reinterpret_cast<const char*>(data + 1);
    const std::size_t total = size - 1;

    unsigned lengths = data[0];
    std::size_t have = 0;
    control_frame::result first = control_frame::result::incomplete;
    for (;;) {
        std::string payload;
        std::size_t consumed = 0;
        const control_frame::result got = control_frame::decode(wire, have, limit, payload, consumed);
        if (first != control_frame::result::incomplete && got != first) std::abort();
        if (got == control_frame::result::complete) {
            if (payload.empty() || payload.size() > limit) std::abort();
            if (consumed != control_frame::kHeaderSize + payload.size() || consumed > have) {
                std::abort();
            }
            if (control_frame::encode(payload) != std::string(wire, consumed)) std::abort();
        } else if (consumed != 0) {
            std::abort();
        }
        if (got != control_frame::result::incomplete) first = got;
        if (have == total) break;
        const std::size_t step = 1 + (lengths % 37);
        lengths = lengths * 33 + 7;
        have = std::min(total, have + step);
    }
    if (first == control_frame::result::incomplete && total >= control_frame::kHeaderSize) {
        // Only a frame still arriving may be incomplete: its header allows more bytes.
        const auto byte = [wire](std::size_t i) {
            return static_cast<std::size_t>(static_cast<unsigned char>(wire[i]));
        };
        const std::size_t length = (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
        if (length == 0 || length > limit || total >= control_frame::kHeaderSize + length) {
            std::abort();
        }
    }
    return 0;
}
