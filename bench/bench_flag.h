#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>

// The connection flags of the benchmark gate. A flag has the shape the gate protocol
// promises (77 bytes: 64 characters, "==", 9 characters, "=="), and its first
// characters name the tunnel's target, "IP:PORT/", so that the benchmark relay can
// connect straight on to the target without asking the gate. The rest is random
// filler, so no two tunnels present the same flag.
namespace bench_flag {

constexpr std::size_t kSize = 77;

// A flag for a tunnel to target; empty when the target's text does not fit.
std::string encode(const boost::asio::ip::tcp::endpoint& target);
// The target named by a flag; false for anything encode() does not make.
bool decode(const std::string& flag, boost::asio::ip::tcp::endpoint& target);

}  // namespace bench_flag
