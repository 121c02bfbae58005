#include "base/md5.h"

#include <cstring>

namespace {

// Shift amounts and round functions of RFC 1321, section 3.4.
inline std::uint32_t F(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & y) | (~x & z); }
inline std::uint32_t G(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & z) | (y & ~z); }
inline std::uint32_t H(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x ^ y ^ z; }
inline std::uint32_t I(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return y ^ (x | ~z); }
inline std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

#define MD5_STEP(f, a, b, c, d, x, s, ac) \
    (a) += f((b), (c), (d)) + (x) + static_cast<std::uint32_t>(ac); \
    (a) = rotl((a), (s)) + (b)

}  // namespace

const unsigned char MD5::PADDING[64] = {0x80};
const char MD5::HEX[16] = {'0', '1', '2', '3', '4', '5', '6', '7',
                           '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};

MD5::MD5() { reset(); }

MD5::MD5(const void* input, std::size_t length) {
    reset();
    update(input, length);
}

MD5::MD5(const std::string& str) {
    reset();
    update(str);
}

MD5::MD5(std::ifstream& in) {
    reset();
    update(in);
}

void MD5::reset() {
    _finished = false;
    _count[0] = _count[1] = 0;
    _state[0] = 0x67452301;
    _state[1] = 0xefcdab89;
    _state[2] = 0x98badcfe;
    _state[3] = 0x10325476;
    std::memset(_buffer, 0, sizeof(_buffer));
    std::memset(_digest, 0, sizeof(_digest));
}

void MD5::update(const void* input, std::size_t length) {
    update(static_cast<const unsigned char*>(input), length);
}

void MD5::update(const std::string& str) {
    update(reinterpret_cast<const unsigned char*>(str.data()), str.size());
}

void MD5::update(std::ifstream& in) {
    if (!in) return;
    char chunk[1024];
    while (!in.eof()) {
        in.read(chunk, sizeof(chunk));
        const std::streamsize n = in.gcount();
        if (n > 0) update(reinterpret_cast<const unsigned char*>(chunk), static_cast<std::size_t>(n));
        if (in.bad()) break;
    }
    in.close();
}

void MD5::update(const unsigned char* input, std::size_t length) {
    _finished = false;
    std::uint32_t index = (_count[0] >> 3) & 0x3f;
    // The bit count is 64 bits wide, kept low word first.
    const std::uint64_t bits = static_cast<std::uint64_t>(length) << 3;
    const std::uint32_t low = static_cast<std::uint32_t>(bits);
    _count[0] += low;
    if (_count[0] < low) ++_count[1];
    _count[1] += static_cast<std::uint32_t>(bits >> 32);

    const std::size_t partLen = 64 - index;
    std::size_t i = 0;
    if (length >= partLen) {
        std::memcpy(&_buffer[index], input, partLen);
        transform(_buffer);
        for (i = partLen; i + 63 < length; i += 64) transform(&input[i]);
        index = 0;
    }
    if (length > i) std::memcpy(&_buffer[index], &input[i], length - i);
}

void MD5::final() {
    unsigned char bits[8];
    std::uint32_t oldState[4];
    std::uint32_t oldCount[2];
    std::memcpy(oldState, _state, sizeof(oldState));
    std::memcpy(oldCount, _count, sizeof(oldCount));

    encode(_count, bits, 8);
    const std::uint32_t index = (_count[0] >> 3) & 0x3f;
    const std::uint32_t padLen = (index < 56) ? (56 - index) : (120 - index);
    update(PADDING, padLen);
    update(bits, 8);
    encode(_state, _digest, 16);

    // The digest leaves state and count as they were.
    std::memcpy(_state, oldState, sizeof(oldState));
    std::memcpy(_count, oldCount, sizeof(oldCount));
}

const unsigned char* MD5::digest() {
    if (!_finished) {
        _finished = true;
        final();
    }
    return _digest;
}

std::string MD5::toString() { return bytesToHexString(digest(), 16); }

std::string MD5::bytesToHexString(const unsigned char* input, std::size_t length) {
    std::string str;
    str.reserve(length << 1);
    for (std::size_t i = 0; i < length; ++i) {
        str.push_back(HEX[input[i] >> 4]);
        str.push_back(HEX[input[i] & 0x0f]);
    }
    return str;
}

void MD5::encode(const std::uint32_t* input, unsigned char* output, std::size_t length) {
    for (std::size_t i = 0, j = 0; j < length; ++i, j += 4) {
        output[j] = static_cast<unsigned char>(input[i] & 0xff);
        output[j + 1] = static_cast<unsigned char>((input[i] >> 8) & 0xff);
        output[j + 2] = static_cast<unsigned char>((input[i] >> 16) & 0xff);
        output[j + 3] = static_cast<unsigned char>((input[i] >> 24) & 0xff);
    }
}

void MD5::decode(const unsigned char* input, std::uint32_t* output, std::size_t length) {
    for (std::size_t i = 0, j = 0; j < length; ++i, j += 4) {
        output[i] = static_cast<std::uint32_t>(input[j]) |
                    (static_cast<std::uint32_t>(input[j + 1]) << 8) |
                    (static_cast<std::uint32_t>(input[j + 2]) << 16) |
                    (static_cast<std::uint32_t>(input[j + 3]) << 24);
    }
}

void MD5::transform(const unsigned char block[64]) {
    std::uint32_t a = _state[0], b = _state[1], c = _state[2], d = _state[3], x[16];
    decode(block, x, 64);

    MD5_STEP(F, a, b, c, d, x[0], 7, 0xd76aa478);
    MD5_STEP(F, d, a, b, c, x[1], 12, 0xe8c7b756);
    MD5_STEP(F, c, d, a, b, x[2], 17, 0x242070db);
    MD5_STEP(F, b, c, d, a, x[3], 22, 0xc1bdceee);
    MD5_STEP(F, a, b, c, d, x[4], 7, 0xf57c0faf);
    MD5_STEP(F, d, a, b, c, x[5], 12, 0x4787c62a);
    MD5_STEP(F, c, d, a, b, x[6], 17, 0xa8304613);
    MD5_STEP(F, b, c, d, a, x[7], 22, 0xfd469501);
    MD5_STEP(F, a, b, c, d, x[8], 7, 0x698098d8);
    MD5_STEP(F, d, a, b, c, x[9], 12, 0x8b44f7af);
    MD5_STEP(F, c, d, a, b, x[10], 17, 0xffff5bb1);
    MD5_STEP(F, b, c, d, a, x[11], 22, 0x895cd7be);
    MD5_STEP(F, a, b, c, d, x[12], 7, 0x6b901122);
    MD5_STEP(F, d, a, b, c, x[13], 12, 0xfd987193);
    MD5_STEP(F, c, d, a, b, x[14], 17, 0xa679438e);
    MD5_STEP(F, b, c, d, a, x[15], 22, 0x49b40821);

    MD5_STEP(G, a, b, c, d, x[1], 5, 0xf61e2562);
    MD5_STEP(G, d, a, b, c, x[6], 9, 0xc040b340);
    MD5_STEP(G, c, d, a, b, x[11], 14, 0x265e5a51);
    MD5_STEP(G, b, c, d, a, x[0], 20, 0xe9b6c7aa);
    MD5_STEP(G, a, b, c, d, x[5], 5, 0xd62f105d);
    MD5_STEP(G, d, a, b, c, x[10], 9, 0x2441453);
    MD5_STEP(G, c, d, a, b, x[15], 14, 0xd8a1e681);
    MD5_STEP(G, b, c, d, a, x[4], 20, 0xe7d3fbc8);
    MD5_STEP(G, a, b, c, d, x[9], 5, 0x21e1cde6);
    MD5_STEP(G, d, a, b, c, x[14], 9, 0xc33707d6);
    MD5_STEP(G, c, d, a, b, x[3], 14, 0xf4d50d87);
    MD5_STEP(G, b, c, d, a, x[8], 20, 0x455a14ed);
    MD5_STEP(G, a, b, c, d, x[13], 5, 0xa9e3e905);
    MD5_STEP(G, d, a, b, c, x[2], 9, 0xfcefa3f8);
    MD5_STEP(G, c, d, a, b, x[7], 14, 0x676f02d9);
    MD5_STEP(G, b, c, d, a, x[12], 20, 0x8d2a4c8a);

    MD5_STEP(H, a, b, c, d, x[5], 4, 0xfffa3942);
    MD5_STEP(H, d, a, b, c, x[8], 11, 0x8771f681);
    MD5_STEP(H, c, d, a, b, x[11], 16, 0x6d9d6122);
    MD5_STEP(H, b, c, d, a, x[14], 23, 0xfde5380c);
    MD5_STEP(H, a, b, c, d, x[1], 4, 0xa4beea44);
    MD5_STEP(H, d, a, b, c, x[4], 11, 0x4bdecfa9);
    MD5_STEP(H, c, d, a, b, x[7], 16, 0xf6bb4b60);
    MD5_STEP(H, b, c, d, a, x[10], 23, 0xbebfbc70);
    MD5_STEP(H, a, b, c, d, x[13], 4, 0x289b7ec6);
    MD5_STEP(H, d, a, b, c, x[0], 11, 0xeaa127fa);
    MD5_STEP(H, c, d, a, b, x[3], 16, 0xd4ef3085);
    MD5_STEP(H, b, c, d, a, x[6], 23, 0x4881d05);
    MD5_STEP(H, a, b, c, d, x[9], 4, 0xd9d4d039);
    MD5_STEP(H, d, a, b, c, x[12], 11, 0xe6db99e5);
    MD5_STEP(H, c, d, a, b, x[15], 16, 0x1fa27cf8);
    MD5_STEP(H, b, c, d, a, x[2], 23, 0xc4ac5665);

    MD5_STEP(I, a, b, c, d, x[0], 6, 0xf4292244);
    MD5_STEP(I, d, a, b, c, x[7], 10, 0x432aff97);
    MD5_STEP(I, c, d, a, b, x[14], 15, 0xab9423a7);
    MD5_STEP(I, b, c, d, a, x[5], 21, 0xfc93a039);
    MD5_STEP(I, a, b, c, d, x[12], 6, 0x655b59c3);
    MD5_STEP(I, d, a, b, c, x[3], 10, 0x8f0ccc92);
    MD5_STEP(I, c, d, a, b, x[10], 15, 0xffeff47d);
    MD5_STEP(I, b, c, d, a, x[1], 21, 0x85845dd1);
    MD5_STEP(I, a, b, c, d, x[8], 6, 0x6fa87e4f);
    MD5_STEP(I, d, a, b, c, x[15], 10, 0xfe2ce6e0);
    MD5_STEP(I, c, d, a, b, x[6], 15, 0xa3014314);
    MD5_STEP(I, b, c, d, a, x[13], 21, 0x4e0811a1);
    MD5_STEP(I, a, b, c, d, x[4], 6, 0xf7537e82);
    MD5_STEP(I, d, a, b, c, x[11], 10, 0xbd3af235);
    MD5_STEP(I, c, d, a, b, x[2], 15, 0x2ad7d2bb);
    MD5_STEP(I, b, c, d, a, x[9], 21, 0xeb86d391);

    _state[0] += a;
    _state[1] += b;
    _state[2] += c;
    _state[3] += d;
    std::memset(x, 0, sizeof(x));
}
