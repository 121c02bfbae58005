/*
 * Checks the byte form of handover_state by encoding a filled-in sample, decoding it and comparing
 * the fields. The same encoded sample is then the raw material for damage: pieces are replaced by
 * hand-built numbers, or the end is cut off. Each damaged form must make decode() return false
 * with an error text. The hand-built cases depend on fixed byte offsets, so a change to the layout
 * has to be followed here.
 */
#include "tunnel/handover_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// The state one instance leaves the next: what it writes reads back whole, and any
// other bytes are refused with a reason, never read past their end.

namespace {

// The values are picked for their edges: an empty user, a target port 0, an empty pipe name, and
// an age and a byte count (1 << 40) that do not fit in 32 bits and would come back changed if a
// field were narrowed.
handover_state sample() {
    handover_state s;
    s.ports.push_back({8022, "demo", "10.0.0.1", 22, "port-8022"});
    s.ports.push_back({9000, "", "::1", 0, "port-9000"});
    handover_state::tunnel t;
    t.key = "000f65a1b2c3001-00000";
    t.connflag = std::string(64, 'f') + "==abcdefghi==";
    t.user = "demo";
    t.listenport = 8022;
    t.relay = "relay.example:7000";
    t.ageMs = 123456789012ull;
    t.toRelay = {1ull << 40, true, "t0-lp"};
    t.fromRelay = {7, false, ""};
    t.localName = "t0-l";
    t.relayName = "t0-r";
    s.tunnels.push_back(t);
    return s;
}

// Writes the highest byte first, as the encoded state does: u32(80) is the bytes 0, 0, 0, 80. Each
// cast keeps only the low eight bits of the shifted value.
std::string u32(std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
}

TEST(HandoverState, WhatIsWrittenReadsBackWhole) {
    const handover_state in = sample();
    handover_state out;
    std::string error;
    ASSERT_TRUE(handover_state::decode(in.encode(), out, error)) << error;
    ASSERT_EQ(out.ports.size(), 2u);
    EXPECT_EQ(out.ports[0].listenport, 8022);
    EXPECT_EQ(out.ports[0].user, "demo");
    EXPECT_EQ(out.ports[0].targetIp, "10.0.0.1");
    EXPECT_EQ(out.ports[0].targetPort, 22);
    EXPECT_EQ(out.ports[1].fdName, "port-9000");
    ASSERT_EQ(out.tunnels.size(), 1u);
    const handover_state::tunnel& t = out.tunnels[0];
    EXPECT_EQ(t.key, in.tunnels[0].key);
    EXPECT_EQ(t.connflag, in.tunnels[0].connflag);
    EXPECT_EQ(t.relay, "relay.example:7000");
    EXPECT_EQ(t.ageMs, 123456789012ull);
    EXPECT_EQ(t.toRelay.bytes, 1ull << 40);
    EXPECT_TRUE(t.toRelay.spliced);
    EXPECT_EQ(t.toRelay.pipeName, "t0-lp");
    EXPECT_FALSE(t.fromRelay.spliced);
    EXPECT_EQ(t.fromRelay.pipeName, "");
    EXPECT_EQ(t.localName, "t0-l");
    EXPECT_EQ(t.relayName, "t0-r");

    // No ports and no tunnels is a valid state, unlike the empty byte string refused in the next
    // test.
    EXPECT_TRUE(handover_state::decode(handover_state().encode(), out, error)) << "an empty state";
}

TEST(HandoverState, MalformedStatesAreRefusedWithTheirReason) {
    const std::string good = sample().encode();
    // Byte offsets in the sample: magic 0, version 4, port count 8, first port's
    // listen port 12.
    const std::string head = good.substr(0, 8);
    struct row {
        const char* name;
        std::string bytes;
        const char* reason;
    };
    // One tunnel with empty strings but its names: the to-relay direction's path byte
    // sits after magic, version, the two counts, key, flag, user, listen port, relay
    // (four bytes each), the age and the byte count (eight each).
    handover_state minimal;
    minimal.tunnels.resize(1);
    minimal.tunnels[0].localName = "l";
    minimal.tunnels[0].relayName = "r";
    std::string badPath = minimal.encode();
    // The offset is 16 + 20 + 16 = 52: magic, version and two counts, then five four-byte fields,
    // then the age and the byte count. It holds only while those strings are empty. The byte
    // carries the spliced flag, for which 2 is no valid value.
    badPath[16 + 4 * 5 + 8 + 8] = 2;
    // The substr offsets skip the field being replaced: substr(12) continues after the port count,
    // substr(16) after the first listen port. The first six bytes alone leave two of the version's
    // four.
    const std::vector<row> rows = {
        {"empty", "", "not a handover state"},
        {"other magic", "XLHS" + good.substr(4), "not a handover state"},
        {"older version", "CLHS" + u32(0) + good.substr(8), "version 0 is not supported"},
        {"newer version", "CLHS" + u32(2) + good.substr(8), "version 2 is not supported"},
        {"version cut", good.substr(0, 6), "truncated in version"},
        {"port count past the bytes", head + u32(1000) + good.substr(12), "bad port count"},
        {"tunnel count past the bytes", head + u32(0) + u32(0xffffffffu), "bad tunnel count"},
        {"string longer than allowed", head + u32(1) + u32(80) + u32(100000) + std::string(32, 'x'),
         "too long"},
        {"listen port 0", head + u32(1) + u32(0) + good.substr(16), "bad listen port 0"},
        {"listen port past 65535", head + u32(1) + u32(70000) + good.substr(16),
         "bad listen port 70000"},
        {"bad data path", badPath, "bad data path 2"},
        {"bytes after the end", good + "x", "bytes after the end"},
        {"tunnel without names", [] {
             handover_state s = sample();
             s.tunnels[0].relayName.clear();
             return s.encode();
         }(),
         "without its sockets' names"},
    };
    for (const row& r : rows) {
        handover_state out;
        std::string error;
        EXPECT_FALSE(handover_state::decode(r.bytes, out, error)) << r.name;
        EXPECT_NE(error.find(r.reason), std::string::npos) << r.name << ": " << error;
        // Nothing half-read may reach the caller, even when the fault shows late: with a byte
        // after the end, the ports and the tunnel have already been parsed.
        EXPECT_TRUE(out.ports.empty() && out.tunnels.empty()) << r.name;
    }
}

TEST(HandoverState, EveryCutOfAGoodStateIsRefused) {
    const std::string good = sample().encode();
    // Runs from no bytes up to one short of the whole, so cuts inside numbers, inside strings and
    // between fields all occur. The full length is left out because it decodes.
    for (std::size_t n = 0; n < good.size(); ++n) {
        handover_state out;
        std::string error;
        EXPECT_FALSE(handover_state::decode(good.substr(0, n), out, error)) << n;
        EXPECT_FALSE(error.empty()) << n;
    }
}

}  // namespace
