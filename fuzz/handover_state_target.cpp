#include "fuzz_targets.h"

#include <cstdlib>
#include <string>

#include "tunnel/handover_state.h"

// Input: the bytes of a state memfd, as a previous instance (or anything else) left
// them. decode() refuses them with a reason, or accepts exactly what encode() would
// write for what it read: nothing is skipped, guessed or read past the end.
int fuzz_handover_state(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    handover_state state;
    std::string error;
    if (!handover_state::decode(bytes, state, error)) {
        if (error.empty() || !state.ports.empty() || !state.tunnels.empty()) std::abort();
        return 0;
    }
    if (state.encode() != bytes) std::abort();
    for (const handover_state::port& p : state.ports) {
        if (p.listenport <= 0 || p.listenport > 65535) std::abort();
    }
    for (const handover_state::tunnel& t : state.tunnels) {
        if (t.localName.empty() || t.relayName.empty()) std::abort();
    }
    return 0;
}
