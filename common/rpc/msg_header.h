#pragma once

#include <cstdint>

// The 16-byte header of a gate frame. On the wire every multi-byte field is
// big-endian; after HeaderDecode (or DecodeWireHeader) the fields are in host order.
struct _MsgHeader {
    uint32_t dataLen;    // body bytes after the header
    uint32_t cmdId;      // bit 31: response bit; bits 0-30: command id
    uint32_t seqNo;      // call sequence number; a response repeats its request's
    uint16_t reserved1;  // written 0, not interpreted
    uint8_t reserved2;   // written 0, not interpreted
    uint8_t result;      // eReason of a response; 0 in requests and successful responses
};
static_assert(sizeof(_MsgHeader) == 16, "the frame header is exactly 16 bytes");

const uint32_t MSG_HEADER_LEN = 16;
// A received body of this length or more is refused.
const uint32_t MAX_CLIENT_PACK_LEN = 0x400000;
// Receivers read the body length from 24 bits, so nothing longer can be sent intact.
const uint32_t MAX_WIRE_BODY_LEN = 0xFFFFFF;
const uint32_t CMD_RESPONSE_BIT = 0x80000000u;
const uint32_t CMD_ID_MASK = 0x7FFFFFFFu;

// Host to network order of dataLen, cmdId, seqNo and reserved1, in place.
void HeaderEncode(_MsgHeader& h);
// Network to host order of the same fields, in place.
void HeaderDecode(_MsgHeader& h);

// Writes the 16 wire bytes of a header given in host order.
void EncodeWireHeader(const _MsgHeader& h, unsigned char* out16);
// Reads 16 wire bytes into host order. The body length comes from bytes 1-3 only
// (a 24-bit number); byte 0 is ignored.
_MsgHeader DecodeWireHeader(const unsigned char* in16);

// A host-order header for a frame: the command id with the response bit when asked.
_MsgHeader MakeHeader(uint32_t bodyLen, uint32_t cmd, bool isResponse, uint32_t seq,
                      uint8_t result);

inline uint32_t HeaderCommand(const _MsgHeader& h) { return h.cmdId & CMD_ID_MASK; }
inline bool HeaderIsResponse(const _MsgHeader& h) { return (h.cmdId & CMD_RESPONSE_BIT) != 0; }
