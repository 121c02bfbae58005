#include "gate_endpoint.h"

#include "dial/dialer.h"

namespace {

std::string trimmed(const std::string& text) {
    const std::string::size_type first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return std::string();
    const std::string::size_type last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

}  // namespace

std::string gate_endpoint::text() const {
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool gate_endpoint::parse(const std::string& raw, gate_endpoint& out, std::string& why) {
    const std::string text = trimmed(raw);
    const std::string::size_type colon = text.rfind(':');
    if (text.empty() || colon == std::string::npos || colon == 0) {
        why = "\"" + text + "\" is not host:port (an IPv6 address as [address]:port)";
        return false;
    }
    std::string host = text.substr(0, colon);
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']' || host.find(':') == std::string::npos) {
            why = "\"" + text + "\": only an IPv6 address goes in brackets";
            return false;
        }
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
        why = "\"" + text + "\": an IPv6 address needs its brackets ([address]:port)";
        return false;
    }
    const std::string port = text.substr(colon + 1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stol(port) < 1 || std::stol(port) > 65535) {
        why = "\"" + text + "\": the port is not 1 to 65535";
        return false;
    }
    if (!dialer::isHost(host)) {
        why = "\"" + text + "\": \"" + host + "\" is not a host name or an IPv4 or IPv6 address";
        return false;
    }
    out.host = host;
    out.port = static_cast<int>(std::stol(port));
    return true;
}

bool gate_endpoint::parseList(const std::string& text, std::vector<gate_endpoint>& out,
                              std::string& why) {
    out.clear();
    if (trimmed(text).empty()) return true;
    std::string::size_type start = 0;
    while (true) {
        const std::string::size_type comma = text.find(',', start);
        gate_endpoint entry;
        if (!parse(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start),
                   entry, why)) {
            out.clear();
            return false;
        }
        out.push_back(entry);
        if (comma == std::string::npos) return true;
        start = comma + 1;
    }
}
