#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

// The MD5 message digest of RFC 1321. One object digests one input.
class MD5 {
public:
    MD5();
    MD5(const void* input, std::size_t length);
    explicit MD5(const std::string& str);
    explicit MD5(std::ifstream& in);

    void update(const void* input, std::size_t length);
    void update(const std::string& str);
    // Reads the stream to its end in 1024-byte chunks, then closes it.
    void update(std::ifstream& in);
    // The 16 digest bytes; finalises on the first call after input was added.
    const unsigned char* digest();
    // 32 lowercase hexadecimal characters.
    std::string toString();
    void reset();

    static std::string bytesToHexString(const unsigned char* input, std::size_t length);

private:
    void update(const unsigned char* input, std::size_t length);
    void final();
    void transform(const unsigned char block[64]);
    static void encode(const std::uint32_t* input, unsigned char* output, std::size_t length);
    static void decode(const unsigned char* input, std::uint32_t* output, std::size_t length);

    std::uint32_t _state[4];
    std::uint32_t _count[2];
    unsigned char _buffer[64];
    unsigned char _digest[16];
    bool _finished;

    static const unsigned char PADDING[64];
    static const char HEX[16];
};
