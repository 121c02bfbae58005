#pragma once

// Bounded loopback clients that push bytes through a mapped port and check what
// comes back.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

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

// SHA-256 of bytes, in hex: what a tunnel carried, compared without keeping it twice.
std::string digestOf(const std::string& bytes);

// What a local program does on one tunnel: it uploads while it reads everything
// that comes until the tunnel ends, and may hold back its reading for a while, so
// that the client's send queue toward it is full when the far end ends.
struct LocalPlan {
    std::uint64_t upload = 0;  // bytes of patternByte(i, seed) sent
    unsigned seed = 0;
    // After the upload, a FIN of its own, and reading on until the far end's end.
    bool halfCloseAfterUpload = false;
    // With an echo at the far end: that FIN waits until every byte sent has come back,
    // so that the client's close grace after it has nothing left to carry (a slow
    // reader's backlog may take longer than the grace, under a sanitizer above all).
    bool halfCloseOnceEchoed = false;
    // Reading starts once this holds (checked every 10 ms, within the deadline).
    std::function<bool()> readWhen;
    // A slow reader: after each read that brought bytes, this pause, so that the
    // client's queues toward it stay full all along.
    std::chrono::milliseconds readPause{0};
    // Called once, on the test's thread, when the first byte has come.
    std::function<void()> midway;
    std::chrono::milliseconds limit = std::chrono::seconds(30);
};

struct LocalEnd {
    enum how_t { refused, eof, reset, timedOut, otherError };
    how_t how = refused;
    std::uint64_t received = 0;
    std::string digest;          // of every byte received
    std::uint64_t uploaded = 0;  // bytes the kernel took from the program
};
const char* nameOf(LocalEnd::how_t how);

// Connects to the mapped port and plays plan until the tunnel ends (or the limit).
LocalEnd talkThrough(int port, const LocalPlan& plan);

}  // namespace client_test
