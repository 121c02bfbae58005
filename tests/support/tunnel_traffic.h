#pragma once

// Bounded loopback clients that push bytes through a mapped port and check what
// comes back.

#include <chrono>
#include <cstddef>

namespace client_test {

using namespace std::chrono_literals;

inline char patternByte(size_t i, unsigned seed) {
    return static_cast<char>((i * 131 + i / 7919 + seed) & 0xff);
}

// A loopback connection to port, non-blocking so that every wait below has a deadline.
int connectTo(int port);

// Milliseconds until deadline, 0 once it has passed.
int msLeft(std::chrono::steady_clock::time_point deadline);

// Sends n bytes through the mapped port while reading the echo back; true when all
// of it came back unchanged within the deadline. resetAtEnd closes with a reset.
bool roundTrip(int port, size_t n, unsigned seed, bool resetAtEnd = false);

// Connects to the mapped port; true when the client closes the connection unused
// within 10 seconds.
bool closedByClient(int port);

}  // namespace client_test
