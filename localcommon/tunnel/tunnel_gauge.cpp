#include "tunnel/tunnel_gauge.h"

tunnel_gauge::tunnel_gauge(const std::string& key_, int listenport_, const std::string& relay_,
                           clock::time_point since_)
    : key(key_), listenport(listenport_), relay(relay_), since(since_) {}

const char* tunnel_gauge::path() const {
    const int in = toRelayPath.load(std::memory_order_relaxed);
    const int out = fromRelayPath.load(std::memory_order_relaxed);
    if (in == kBuffered || out == kBuffered) return "buffered";
    if (in == kSetup && out == kSetup) return "setup";
    return "splice";
}
