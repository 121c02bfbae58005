#include "net/endpoint_allow_list.h"

#include <array>
#include <cstddef>

namespace asio = boost::asio;

namespace {

const char* const kBlank = " \t";

std::string trimmed(const std::string& s) {
    const std::string::size_type first = s.find_first_not_of(kBlank);
    if (first == std::string::npos) return std::string();
    return s.substr(first, s.find_last_not_of(kBlank) - first + 1);
}

// Digits only, at most max; false for anything else (signs, blanks, overflow).
bool number(const std::string& s, unsigned long max, unsigned long& out) {
    if (s.empty() || s.size() > 6 || s.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    out = std::stoul(s);
    return out <= max;
}

// The address's bytes, 4 or 16 of them, an IPv4-mapped IPv6 address as its IPv4 one.
asio::ip::address plain(const asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    }
    return a;
}

std::vector<unsigned char> bytesOf(const asio::ip::address& a) {
    if (a.is_v4()) {
        const auto b = a.to_v4().to_bytes();
        return std::vector<unsigned char>(b.begin(), b.end());
    }
    const auto b = a.to_v6().to_bytes();
    return std::vector<unsigned char>(b.begin(), b.end());
}

// Whether the first prefix bits of a and b agree.
bool samePrefix(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b,
                unsigned prefix) {
    for (std::size_t i = 0; i < a.size() && prefix > 0; ++i) {
        const unsigned bits = prefix >= 8 ? 8 : prefix;
        const unsigned char mask = static_cast<unsigned char>(0xff << (8 - bits));
        if ((a[i] & mask) != (b[i] & mask)) return false;
        prefix -= bits;
    }
    return true;
}

bool parsePorts(const std::string& text, endpoint_allow_list::entry& e, std::string& why) {
    const std::string::size_type dash = text.find('-');
    unsigned long first = 0, last = 0;
    const std::string a = dash == std::string::npos ? text : text.substr(0, dash);
    const std::string b = dash == std::string::npos ? text : text.substr(dash + 1);
    if (!number(a, 65535, first) || !number(b, 65535, last) || first == 0 || last == 0) {
        why = "\"" + text + "\" is not a port (1 to 65535) or a range of them (7000-7100)";
        return false;
    }
    if (first > last) {
        why = "the port range " + text + " runs backwards";
        return false;
    }
    e.firstPort = static_cast<unsigned short>(first);
    e.lastPort = static_cast<unsigned short>(last);
    return true;
}

bool parseNetwork(const std::string& text, bool bracketed, endpoint_allow_list::entry& e,
                  std::string& why) {
    const std::string::size_type slash = text.find('/');
    const std::string address = text.substr(0, slash);
    boost::system::error_code ec;
    e.network = asio::ip::make_address(address, ec);
    if (ec || (e.network.is_v6() && e.network.to_v6().scope_id() != 0)) {
        why = "\"" + address + "\" is not an IPv4 or IPv6 address";
        if (!bracketed && address.find(':') != std::string::npos) {
            why += " (an IPv6 entry with ports is written [2001:db8::/32]:7000)";
        }
        return false;
    }
    if (bracketed && !e.network.is_v6()) {
        why = "brackets are for IPv6 addresses only";
        return false;
    }
    // ::ffff:10.0.0.0/104 is 10.0.0.0/8: addresses are judged as IPv4 either way.
    const bool mapped = e.network.is_v6() && e.network.to_v6().is_v4_mapped();
    const unsigned written = e.network.is_v4() ? 32 : 128;
    e.network = plain(e.network);
    const unsigned width = e.network.is_v4() ? 32 : 128;
    e.prefix = width;
    if (slash != std::string::npos) {
        unsigned long prefix = 0;
        if (!number(text.substr(slash + 1), written, prefix)) {
            why = "\"" + text.substr(slash + 1) + "\" is not a prefix length (0 to " +
                  std::to_string(written) + ")";
            if (!bracketed && written == 128) {
                why += "; an IPv6 entry with ports is written [2001:db8::/32]:7000";
            }
            return false;
        }
        if (mapped && prefix < 96) {
            why = "an IPv4-mapped range needs a prefix of 96 or more";
            return false;
        }
        e.prefix = static_cast<unsigned>(mapped ? prefix - 96 : prefix);
    }
    const std::vector<unsigned char> bytes = bytesOf(e.network);
    std::vector<unsigned char> base = bytes;
    for (unsigned bit = e.prefix; bit < width; ++bit) {
        base[bit / 8] &= static_cast<unsigned char>(~(0x80 >> (bit % 8)));
    }
    if (base != bytes) {
        // 10.1.2.3/8 is a typo for a host or for 10.0.0.0/8: which, only the operator knows.
        asio::ip::address network;
        if (e.network.is_v4()) {
            asio::ip::address_v4::bytes_type b;
            std::copy(base.begin(), base.end(), b.begin());
            network = asio::ip::address_v4(b);
        } else {
            asio::ip::address_v6::bytes_type b;
            std::copy(base.begin(), base.end(), b.begin());
            network = asio::ip::address_v6(b);
        }
        why = "\"" + text + "\" has bits set past its /" + std::to_string(e.prefix) +
              " prefix (the range is " + network.to_string() + "/" + std::to_string(e.prefix) +
              ")";
        return false;
    }
    return true;
}

bool parseEntry(const std::string& text, endpoint_allow_list::entry& e, std::string& why) {
    if (text.empty()) {
        why = "empty";
        return false;
    }
    if (text[0] == '[') {
        const std::string::size_type close = text.find(']');
        if (close == std::string::npos) {
            why = "no closing bracket";
            return false;
        }
        const std::string rest = text.substr(close + 1);
        if (!rest.empty() && rest[0] != ':') {
            why = "\"" + rest + "\" after the bracket is not \":port\"";
            return false;
        }
        if (!parseNetwork(text.substr(1, close - 1), true, e, why)) return false;
        return rest.empty() || parsePorts(rest.substr(1), e, why);
    }
    const std::string::size_type colon = text.find(':');
    if (colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
        // One colon: IPv4 with ports (IPv6 has at least two).
        return parseNetwork(text.substr(0, colon), false, e, why) &&
               parsePorts(text.substr(colon + 1), e, why);
    }
    return parseNetwork(text, false, e, why);
}

}  // namespace

bool endpoint_allow_list::parse(const std::string& text, endpoint_allow_list& list,
                                std::string& why) {
    endpoint_allow_list parsed;
    if (trimmed(text).empty()) {
        list = parsed;
        return true;
    }
    std::string::size_type from = 0;
    for (std::size_t n = 1;; ++n) {
        const std::string::size_type comma = text.find(',', from);
        const std::string item = trimmed(text.substr(from, comma - from));
        entry e;
        std::string reason;
        if (!parseEntry(item, e, reason)) {
            why = "entry " + std::to_string(n) + " \"" + item + "\": " + reason;
            return false;
        }
        parsed.entries.push_back(e);
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    list = parsed;
    return true;
}

bool endpoint_allow_list::allows(const asio::ip::address& address, unsigned short port) const {
    const asio::ip::address a = plain(address);
    const std::vector<unsigned char> bytes = bytesOf(a);
    for (const entry& e : entries) {
        if (e.network.is_v4() != a.is_v4()) continue;
        if (port < e.firstPort || port > e.lastPort) continue;
        if (samePrefix(bytesOf(e.network), bytes, e.prefix)) return true;
    }
    return false;
}

std::string endpoint_allow_list::text() const {
    std::string out;
    for (const entry& e : entries) {
        if (!out.empty()) out += ",";
        const unsigned width = e.network.is_v4() ? 32 : 128;
        std::string range = e.network.to_string();
        if (e.prefix != width) range += "/" + std::to_string(e.prefix);
        const bool allPorts = e.firstPort == 1 && e.lastPort == 65535;
        if (!allPorts && e.network.is_v6()) range = "[" + range + "]";
        out += range;
        if (allPorts) continue;
        out += ":" + std::to_string(e.firstPort);
        if (e.lastPort != e.firstPort) out += "-" + std::to_string(e.lastPort);
    }
    return out;
}
