#include "net/endpoint_text.h"

#include <boost/asio/ip/address.hpp>

namespace endpoint_text {

namespace {

bool parsePort(const std::string& text, unsigned& port) {
    if (text.empty() || text.size() > 5) return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return false;
    port = value;
    return true;
}

}  // namespace

bool parse(const std::string& text, boost::asio::ip::tcp::endpoint& ep, std::string& error,
           ipv6_brackets brackets) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        error = "expected IP:PORT, got \"" + text + "\"";
        return false;
    }
    std::string host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    } else if (brackets == ipv6_brackets::required && host.find(':') != std::string::npos) {
        error = "an IPv6 address goes in brackets, [ADDRESS]:PORT, got \"" + text + "\"";
        return false;
    }
    unsigned port = 0;
    if (!parsePort(text.substr(colon + 1), port)) {
        error = "bad port in \"" + text + "\"";
        return false;
    }
    return fromParts(host, port, ep, error);
}

bool fromParts(const std::string& ip, unsigned port, boost::asio::ip::tcp::endpoint& ep,
               std::string& error) {
    boost::system::error_code ec;
    const boost::asio::ip::address addr = boost::asio::ip::make_address(ip, ec);
    if (ec) {
        error = "not a numeric IP address: " + ip;
        return false;
    }
    if (port > 65535) {
        error = "port out of range: " + std::to_string(port);
        return false;
    }
    ep = boost::asio::ip::tcp::endpoint(addr, static_cast<unsigned short>(port));
    return true;
}

std::string format(const boost::asio::ip::tcp::endpoint& ep) {
    const std::string addr = ep.address().to_string();
    const std::string port = std::to_string(ep.port());
    return ep.address().is_v6() ? "[" + addr + "]:" + port : addr + ":" + port;
}

}  // namespace endpoint_text
