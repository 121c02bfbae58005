#pragma once

#include <string>

#include <boost/asio/ip/tcp.hpp>

// Endpoints written as text, as command lines and configuration files give them:
// "IP:PORT" with a numeric address (never a name to look up) and a decimal port;
// IPv6 in brackets, "[::1]:7000". Pure: text in, endpoint or reason out.
namespace endpoint_text {

// Whether an IPv6 address may also stand bare, "::1:7000": the last colon then
// separates the port.
enum class ipv6_brackets { optional, required };

// "127.0.0.1:7000" or "[::1]:7000" into ep, with a port of one to five digits from 0
// to 65535. False, with a reason in error, for anything else; ep is then unchanged.
bool parse(const std::string& text, boost::asio::ip::tcp::endpoint& ep, std::string& error,
           ipv6_brackets brackets = ipv6_brackets::optional);

// A numeric IPv4 or IPv6 address and a port into ep. False, with a reason, when the
// address is not numeric or the port is above 65535.
bool fromParts(const std::string& ip, unsigned port, boost::asio::ip::tcp::endpoint& ep,
               std::string& error);

// IPv4 as a.b.c.d:port, IPv6 as [addr]:port: the text that parse() reads back.
std::string format(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace endpoint_text
