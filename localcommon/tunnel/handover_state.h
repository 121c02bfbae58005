#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What one instance tells the next about the ports and tunnels it hands over, beside
// the descriptors themselves: which descriptor (by its store name) is what, and what
// the descriptors cannot say (the user, the target, the connection flag, the byte
// counts, the age). A codec: bytes in, value out; no socket, no log.
//
// The bytes (all integers big-endian, every string a 32-bit length and its bytes):
//
//   "CLHS"  magic
//   u32     version (kVersion; any other is refused: a newer binary that changes the
//           layout bumps it and either reads the old one too or refuses it, and the
//           tunnels then end as at any stop)
//   u32     port count, then each port:
//             u32 listenport, str user, str target ip, u32 target port, str fd name
//   u32     tunnel count, then each tunnel:
//             str key, str connflag, str user, u32 listenport, str relay (as the gate
//             named it), u64 age in ms, then each direction (to the relay, from it):
//             u64 bytes carried, u8 spliced (1) or buffered (0), str pipe's fd name
//             (empty: no bytes held);
//             str local socket's fd name, str relay socket's fd name
//   nothing after
//
// decode() never trusts a count or a length: each is checked against the bytes left
// and the limits below before anything is made of it.
struct handover_state {
    static constexpr std::uint32_t kVersion = 1;
    // Limits a decoded state must keep (a state beyond them is refused, not cut).
    static constexpr std::uint32_t kMaxPorts = 65535;
    static constexpr std::uint32_t kMaxTunnels = 1u << 20;
    static constexpr std::uint32_t kMaxString = 4096;

    struct port {
        int listenport = 0;
        std::string user;
        std::string targetIp;
        int targetPort = 0;
        std::string fdName;
    };
    struct direction {
        std::uint64_t bytes = 0;
        bool spliced = true;
        // The store name of the pipe holding bytes of this direction; empty: none.
        std::string pipeName;
    };
    struct tunnel {
        std::string key;
        std::string connflag;
        std::string user;
        int listenport = 0;
        std::string relay;
        std::uint64_t ageMs = 0;
        direction toRelay;
        direction fromRelay;
        std::string localName;
        std::string relayName;
    };

    std::vector<port> ports;
    std::vector<tunnel> tunnels;

    std::string encode() const;
    // A state of kVersion, whole and within the limits, into out; otherwise false with
    // the reason in error (out then holds nothing usable).
    static bool decode(const std::string& bytes, handover_state& out, std::string& error);
};
