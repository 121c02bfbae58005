/*
 * Converts frame headers between host-order structs and big-endian wire bytes, and builds new
 * ones. The wire functions shift bytes, so they depend on neither host order nor buffer alignment;
 * the in-place pair must be applied exactly once per direction.
 */
#include "rpc/msg_header.h"

#include <cstring>

#include <arpa/inet.h>

void HeaderEncode(_MsgHeader& h) {
    h.dataLen = htonl(h.dataLen);
    h.cmdId = htonl(h.cmdId);
    h.seqNo = htonl(h.seqNo);
    h.reserved1 = htons(h.reserved1);
}

void HeaderDecode(_MsgHeader& h) {
    h.dataLen = ntohl(h.dataLen);
    h.cmdId = ntohl(h.cmdId);
    h.seqNo = ntohl(h.seqNo);
    h.reserved1 = ntohs(h.reserved1);
}

namespace {

void put32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

uint32_t get32(const unsigned char* p) {
    // Widened before shifting: a byte promotes to signed int, which 0x80 << 24 would overflow.
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

}  // namespace

void EncodeWireHeader(const _MsgHeader& h, unsigned char* out16) {
    // Writes all 32 bits although decoding drops the top byte: 0x01000005 would be read back as 5.
    put32(out16, h.dataLen);
    put32(out16 + 4, h.cmdId);
    put32(out16 + 8, h.seqNo);
    out16[12] = static_cast<unsigned char>(h.reserved1 >> 8);
    out16[13] = static_cast<unsigned char>(h.reserved1);
    out16[14] = h.reserved2;
    out16[15] = h.result;
}

_MsgHeader DecodeWireHeader(const unsigned char* in16) {
    _MsgHeader h;
    h.dataLen = get32(in16) & 0x00FFFFFFu;
    h.cmdId = get32(in16 + 4);
    h.seqNo = get32(in16 + 8);
    h.reserved1 = static_cast<uint16_t>((in16[12] << 8) | in16[13]);
    h.reserved2 = in16[14];
    h.result = in16[15];
    return h;
}

_MsgHeader MakeHeader(uint32_t bodyLen, uint32_t cmd, bool isResponse, uint32_t seq,
                      uint8_t result) {
    _MsgHeader h;
    std::memset(&h, 0, sizeof(h));
    h.dataLen = bodyLen;
    // Bit 31 of cmd is cleared first, so only isResponse sets it: command 5 becomes 0x80000005 in
    // a response.
    h.cmdId = (cmd & CMD_ID_MASK) | (isResponse ? CMD_RESPONSE_BIT : 0u);
    h.seqNo = seq;
    h.result = result;
    return h;
}
