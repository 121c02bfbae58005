#pragma once

#include <string>
#include <vector>

// One gate the client may log in to: a host name or address (IPv6 without brackets)
// and a port.
struct gate_endpoint {
    std::string host;
    int port = 0;

    // host:port, an IPv6 address in brackets.
    std::string text() const;
    bool operator==(const gate_endpoint& o) const { return host == o.host && port == o.port; }
    bool operator!=(const gate_endpoint& o) const { return !(*this == o); }

    // Parses one "host:port" or "[v6]:port" entry (blanks around it allowed); false
    // with why when it is not one.
    static bool parse(const std::string& text, gate_endpoint& out, std::string& why);
    // Parses a comma-separated list of entries; false with why (naming the entry) at
    // the first that is not one. An empty text is an empty list.
    static bool parseList(const std::string& text, std::vector<gate_endpoint>& out,
                          std::string& why);
};
