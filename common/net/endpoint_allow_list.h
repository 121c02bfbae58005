#pragma once

#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

// Where connections may go: a list of address ranges, each with the ports allowed in
// it (the relay_allow setting). Text in, list out; no socket, no log.
//
//   203.0.113.0/24:7000-7100,2001:db8::/32,198.51.100.7:443,[2001:db8::1]:7000
//
// An entry is an IPv4 or IPv6 CIDR, or a bare address (a /32 or /128), optionally
// followed by ":port" or ":first-last". An IPv6 entry with ports has its address or
// CIDR in brackets ("[2001:db8::/32]:7000"): without them "2001:db8::1:7000" is an
// address. Host bits set past the prefix ("10.0.0.1/8") are refused rather than
// guessed at. An IPv4-mapped IPv6 address is judged as the IPv4 address it carries.
//
// Threading: immutable once parsed; any thread may ask.
class endpoint_allow_list {
public:
    // One range: the addresses under prefix bits of network, ports first to last.
    struct entry {
        boost::asio::ip::address network;
        unsigned prefix = 0;
        unsigned short firstPort = 1;
        unsigned short lastPort = 65535;

        bool operator==(const entry& o) const {
            return network == o.network && prefix == o.prefix && firstPort == o.firstPort &&
                   lastPort == o.lastPort;
        }
    };

    // Parses text (entries separated by commas, blanks around them ignored) into list.
    // False with why naming the first bad entry, by number and text; list is then
    // left as it was. An empty text is an empty list.
    static bool parse(const std::string& text, endpoint_allow_list& list, std::string& why);

    // True when no entry is given (the setting is absent: nothing is checked).
    bool empty() const { return entries.empty(); }
    // Whether some entry holds address and port.
    bool allows(const boost::asio::ip::address& address, unsigned short port) const;
    bool allows(const boost::asio::ip::tcp::endpoint& e) const {
        return allows(e.address(), e.port());
    }
    // The entries in canonical form, comma separated (as parse() reads them).
    std::string text() const;

    bool operator==(const endpoint_allow_list& o) const { return entries == o.entries; }
    bool operator!=(const endpoint_allow_list& o) const { return !(*this == o); }

private:
    std::vector<entry> entries;
};
