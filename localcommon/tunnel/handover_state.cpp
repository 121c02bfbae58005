#include "tunnel/handover_state.h"

#include <cstring>

namespace {

const char kMagic[4] = {'C', 'L', 'H', 'S'};

void putU8(std::string& out, std::uint8_t v) { out.push_back(static_cast<char>(v)); }

void putU32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

void putU64(std::string& out, std::uint64_t v) {
    putU32(out, static_cast<std::uint32_t>(v >> 32));
    putU32(out, static_cast<std::uint32_t>(v));
}

void putString(std::string& out, const std::string& s) {
    putU32(out, static_cast<std::uint32_t>(s.size()));
    out += s;
}

// Reads the layout front to back; the first fault stops it and is kept.
class reader {
public:
    explicit reader(const std::string& bytes) : data(bytes) {}

    bool ok() const { return error.empty(); }
    bool atEnd() const { return at == data.size(); }
    const std::string& fault() const { return error; }

    bool need(std::size_t n, const char* what) {
        if (!ok()) return false;
        if (data.size() - at < n) {
            error = std::string("truncated in ") + what;
            return false;
        }
        return true;
    }
    std::uint8_t u8(const char* what) {
        if (!need(1, what)) return 0;
        return static_cast<std::uint8_t>(data[at++]);
    }
    std::uint32_t u32(const char* what) {
        if (!need(4, what)) return 0;
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(data[at++]);
        return v;
    }
    std::uint64_t u64(const char* what) {
        const std::uint64_t high = u32(what);
        return (high << 32) | u32(what);
    }
    std::string str(const char* what) {
        const std::uint32_t n = u32(what);
        if (!ok()) return std::string();
        if (n > handover_state::kMaxString) {
            error = std::string(what) + " of " + std::to_string(n) + " bytes is too long";
            return std::string();
        }
        if (!need(n, what)) return std::string();
        std::string s = data.substr(at, n);
        at += n;
        return s;
    }
    // A count of entries each at least minEntry bytes long: more than the bytes left
    // could hold is a fault, found before anything is reserved for it.
    std::uint32_t count(const char* what, std::uint32_t limit, std::size_t minEntry) {
        const std::uint32_t n = u32(what);
        if (!ok()) return 0;
        if (n > limit || static_cast<std::uint64_t>(n) * minEntry > data.size() - at) {
            error = std::string("bad ") + what + " " + std::to_string(n);
            return 0;
        }
        return n;
    }
    int port(const char* what, bool zeroAllowed) {
        const std::uint32_t v = u32(what);
        if (ok() && (v > 65535 || (v == 0 && !zeroAllowed))) {
            error = std::string("bad ") + what + " " + std::to_string(v);
        }
        return static_cast<int>(v);
    }
    void fail(const std::string& why) {
        if (ok()) error = why;
    }

private:
    const std::string& data;
    std::size_t at = 0;
    std::string error;
};

void putDirection(std::string& out, const handover_state::direction& d) {
    putU64(out, d.bytes);
    putU8(out, d.spliced ? 1 : 0);
    putString(out, d.pipeName);
}

handover_state::direction readDirection(reader& in) {
    handover_state::direction d;
    d.bytes = in.u64("byte count");
    const std::uint8_t spliced = in.u8("data path");
    if (spliced > 1) in.fail("bad data path " + std::to_string(spliced));
    d.spliced = spliced == 1;
    d.pipeName = in.str("pipe name");
    return d;
}

}  // namespace

std::string handover_state::encode() const {
    std::string out(kMagic, sizeof kMagic);
    putU32(out, kVersion);
    putU32(out, static_cast<std::uint32_t>(ports.size()));
    for (const port& p : ports) {
        putU32(out, static_cast<std::uint32_t>(p.listenport));
        putString(out, p.user);
        putString(out, p.targetIp);
        putU32(out, static_cast<std::uint32_t>(p.targetPort));
        putString(out, p.fdName);
    }
    putU32(out, static_cast<std::uint32_t>(tunnels.size()));
    for (const tunnel& t : tunnels) {
        putString(out, t.key);
        putString(out, t.connflag);
        putString(out, t.user);
        putU32(out, static_cast<std::uint32_t>(t.listenport));
        putString(out, t.relay);
        putU64(out, t.ageMs);
        putDirection(out, t.toRelay);
        putDirection(out, t.fromRelay);
        putString(out, t.localName);
        putString(out, t.relayName);
    }
    return out;
}

bool handover_state::decode(const std::string& bytes, handover_state& out, std::string& error) {
    out = handover_state();
    if (bytes.size() < sizeof kMagic || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
        error = "not a handover state";
        return false;
    }
    reader in(bytes);
    in.need(sizeof kMagic, "magic");
    for (std::size_t i = 0; i < sizeof kMagic; ++i) in.u8("magic");
    const std::uint32_t version = in.u32("version");
    if (in.ok() && version != kVersion) {
        error = "handover state version " + std::to_string(version) +
                " is not supported (this client reads version " + std::to_string(kVersion) +
                ")";
        return false;
    }
    // The smallest port: four numbers' worth and three empty strings; the smallest
    // tunnel: its numbers and seven empty strings.
    const std::uint32_t portCount = in.count("port count", kMaxPorts, 4 * 5);
    for (std::uint32_t i = 0; i < portCount && in.ok(); ++i) {
        port p;
        p.listenport = in.port("listen port", false);
        p.user = in.str("user");
        p.targetIp = in.str("target address");
        p.targetPort = in.port("target port", true);
        p.fdName = in.str("port's name");
        out.ports.push_back(std::move(p));
    }
    const std::uint32_t tunnelCount = in.count("tunnel count", kMaxTunnels, 4 * 8 + 8 * 3 + 2);
    for (std::uint32_t i = 0; i < tunnelCount && in.ok(); ++i) {
        tunnel t;
        t.key = in.str("key");
        t.connflag = in.str("connection flag");
        t.user = in.str("user");
        t.listenport = in.port("tunnel's listen port", true);
        t.relay = in.str("relay");
        t.ageMs = in.u64("age");
        t.toRelay = readDirection(in);
        t.fromRelay = readDirection(in);
        t.localName = in.str("local socket's name");
        t.relayName = in.str("relay socket's name");
        if (in.ok() && (t.localName.empty() || t.relayName.empty())) {
            in.fail("tunnel without its sockets' names");
        }
        out.tunnels.push_back(std::move(t));
    }
    if (in.ok() && !in.atEnd()) in.fail("bytes after the end of the state");
    if (!in.ok()) {
        error = in.fault();
        out = handover_state();
        return false;
    }
    return true;
}
