#include "rpc/msg_header.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

std::string bytesOf(const unsigned char* p) { return std::string(reinterpret_cast<const char*>(p), 16); }

struct WireCase {
    const char* name;
    unsigned char wire[16];
    uint32_t dataLen;
    uint32_t cmd;
    bool isResponse;
    uint32_t seq;
    uint16_t reserved1;
    uint8_t result;
};

// Received headers: the length comes from bytes 1-3 only.
TEST(MsgHeader, DecodesWireBytes) {
    const WireCase cases[] = {
        {"heartbeat", {0}, 0, 0, false, 0, 0, 0},
        {"first length byte ignored",
         {0x7F, 0, 0, 5, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0}, 5, 1, false, 2, 0, 0},
        {"largest accepted body",
         {0, 0x3F, 0xFF, 0xFF, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0}, 4194303, 9, false, 0, 0, 0},
        {"refused length still decoded",
         {0, 0x40, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0}, 4194304, 9, false, 0, 0, 0},
        {"login response with result",
         {0, 0, 1, 0, 0x8B, 0x0C, 0xF5, 0x09, 0xDE, 0xAD, 0xBE, 0xEF, 0x12, 0x34, 0x56, 8},
         256, 185398537, true, 0xDEADBEEF, 0x1234, 8},
        {"all ones", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                      0xFF, 0xFF, 0xFF, 0xFF},
         0xFFFFFF, 0x7FFFFFFF, true, 0xFFFFFFFF, 0xFFFF, 0xFF},
    };
    for (const WireCase& c : cases) {
        SCOPED_TRACE(c.name);
        const _MsgHeader h = DecodeWireHeader(c.wire);
        EXPECT_EQ(h.dataLen, c.dataLen);
        EXPECT_EQ(HeaderCommand(h), c.cmd);
        EXPECT_EQ(HeaderIsResponse(h), c.isResponse);
        EXPECT_EQ(h.seqNo, c.seq);
        EXPECT_EQ(h.reserved1, c.reserved1);
        EXPECT_EQ(h.result, c.result);
    }
}

// Sent headers: full 32-bit big-endian fields, zero reserved bytes.
TEST(MsgHeader, EncodesFramesAsSent) {
    struct Case {
        const char* name;
        _MsgHeader h;
        unsigned char wire[16];
    } cases[] = {
        {"heartbeat", MakeHeader(0, 0, false, 0, 0), {0}},
        {"request", MakeHeader(0x0102, 312046722, false, 7, 0),
         {0, 0, 1, 2, 0x12, 0x99, 0x74, 0x82, 0, 0, 0, 7, 0, 0, 0, 0}},
        {"login response", MakeHeader(3, 185398537, true, 1, 0),
         {0, 0, 0, 3, 0x8B, 0x0C, 0xF5, 0x09, 0, 0, 0, 1, 0, 0, 0, 0}},
        {"unknown-command error", MakeHeader(0, 12345, true, 0x01020304, 8),
         {0, 0, 0, 0, 0x80, 0, 0x30, 0x39, 1, 2, 3, 4, 0, 0, 0, 8}},
        {"response bit in cmd is not doubled", MakeHeader(0, 0x80000001u, false, 0, 0),
         {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unsigned char out[16];
        EncodeWireHeader(c.h, out);
        EXPECT_EQ(bytesOf(out), bytesOf(c.wire));
    }
}

// The in-place pair is the same layout as the wire codec.
TEST(MsgHeader, InPlaceConversionMatchesWireCodec) {
    _MsgHeader h = MakeHeader(0x00ABCDEF, 635103678, true, 0xCAFEBABE, 8);
    h.reserved1 = 0x0102;
    h.reserved2 = 0x03;
    unsigned char wire[16];
    EncodeWireHeader(h, wire);

    _MsgHeader inPlace = h;
    HeaderEncode(inPlace);
    EXPECT_EQ(0, std::memcmp(&inPlace, wire, 16));

    HeaderDecode(inPlace);
    EXPECT_EQ(0, std::memcmp(&inPlace, &h, 16));
}

}  // namespace
