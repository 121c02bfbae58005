#include "fuzz_targets.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "relay/relay_record.h"

// Input: one byte of read lengths' seed, then the bytes the relay sends (its answer,
// then tunnel bytes). Reads alternate between the two ways the record can be filled:
// a socket read into space() (never more than missing()) and feed() from a buffer.
int fuzz_relay_answer(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    unsigned lengths = data[0];
    const uint8_t* stream = data + 1;
    const size_t total = size - 1;

    relay_record answer;
    size_t at = 0;
    bool viaFeed = false;
    while (answer.judge() == relay_record::need_more && at < total) {
        // Read lengths from 1 to 31, varied by the seed so that every split occurs.
        const size_t want = 1 + (lengths % 31);
        lengths = lengths * 33 + 7;
        const size_t offered = std::min(want, total - at);
        if (viaFeed) {
            const size_t took = answer.feed(stream + at, offered);
            if (took > offered || took > RELAY_RECORD_LEN) std::abort();
            at += took;
        } else {
            const size_t n = std::min(offered, answer.missing());
            std::memcpy(answer.space(), stream + at, n);
            answer.commit(n);
            at += n;
        }
        viaFeed = !viaFeed;
    }

    const bool whole = total >= RELAY_RECORD_LEN;
    if ((answer.judge() == relay_record::go_ahead) != whole) std::abort();
    if (answer.size() != std::min(total, RELAY_RECORD_LEN) || at != answer.size()) std::abort();
    if (whole) {
        // The answer is exactly the first 78 bytes, and the data phase starts with byte 78.
        if (answer.role() != static_cast<char>(stream[0])) std::abort();
        if (answer.flag() !=
            std::string(reinterpret_cast<const char*>(stream) + 1, RELAY_FLAG_LEN)) {
            std::abort();
        }
        if (answer.feed(stream + at, total - at) != 0) std::abort();
    }
    return 0;
}
