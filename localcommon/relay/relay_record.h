#pragma once

#include <cstddef>
#include <string>

// The relay handshake, without sockets: the client sends one 78-byte record (a role
// letter, then the connection flag cut to 77 bytes or followed by zero bytes; no
// length field, no terminator) and the relay answers with one 78-byte record of the
// same layout. The 78th byte of the answer is the go-ahead; a relay that refuses
// closes the connection instead. Every byte after the answer belongs to the tunnel.
//
//   client                                  relay
//     | -- 'b' + flag (78) ------------------> |   relay_record::encode
//     | <------------------ answer (78) ------ |   a relay_record collects it
//     | <=========== tunnel bytes ===========> |

const std::size_t RELAY_RECORD_LEN = 78;
const std::size_t RELAY_FLAG_LEN = RELAY_RECORD_LEN - 1;

// One 78-byte record collected from bytes in any split: reads go straight into
// space() for at most missing() bytes and are committed; feed() does the same from a
// buffer. Not thread-safe: one per relay connection, touched by its one read.
class relay_record {
public:
    enum verdict {
        need_more,  // fewer than 78 bytes so far
        go_ahead    // the whole record is in: for an answer, the data phase starts
    };

    // Writes the 78 bytes of the record for role and the flag's length bytes into out78.
    static void encode(char role, const char* flag, std::size_t length, unsigned char* out78);
    static void encode(char role, const std::string& flag, unsigned char* out78) {
        encode(role, flag.data(), flag.size(), out78);
    }

    relay_record() : length_(0), bytes_{} {}

    // Bytes still missing; a read into the record asks for no more than this, so
    // that tunnel bytes behind it stay where they are.
    std::size_t missing() const { return RELAY_RECORD_LEN - length_; }
    // Where the next missing() bytes go.
    unsigned char* space() { return bytes_ + length_; }
    // n bytes were read into space(). More than missing() is a programming error:
    // throws std::out_of_range.
    void commit(std::size_t n);
    // Copies up to missing() bytes from data and returns how many it took; what is
    // left of data (once the record is complete) is the first tunnel bytes.
    std::size_t feed(const void* data, std::size_t n);

    // The relay's answer is not checked beyond its length: its arrival is the
    // go-ahead, whatever role letter and flag it carries.
    verdict judge() const { return length_ == RELAY_RECORD_LEN ? go_ahead : need_more; }
    // Bytes received so far.
    std::size_t size() const { return length_; }
    // The role letter and the 77 flag bytes as received (valid once complete).
    char role() const { return static_cast<char>(bytes_[0]); }
    std::string flag() const {
        return std::string(reinterpret_cast<const char*>(bytes_) + 1, RELAY_FLAG_LEN);
    }

private:
    std::size_t length_;
    unsigned char bytes_[RELAY_RECORD_LEN];
};
