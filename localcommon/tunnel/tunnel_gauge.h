#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

// What `client status` shows of one running tunnel, kept where both of its sides can
// count into it: the bytes each way and the data path each direction took. The
// tunnel's own fields belong to its thread; this is the only part of a tunnel that
// another thread (the control socket's) reads while it runs.
//
// Threading: the const fields are set at construction, before the gauge is shared;
// the counters and paths are relaxed atomics, written by the tunnel's thread and
// read from any: each figure whole, the figures not at one instant.
class tunnel_gauge {
public:
    typedef std::chrono::steady_clock clock;

    tunnel_gauge(const std::string& key, int listenport, const std::string& relay,
                 clock::time_point since);

    tunnel_gauge(const tunnel_gauge&) = delete;
    tunnel_gauge& operator=(const tunnel_gauge&) = delete;

    // n bytes read on the local side (towards the relay) or on the relay side.
    void carried(bool toRelay, std::size_t n) {
        (toRelay ? toRelayBytes : fromRelayBytes).fetch_add(n, std::memory_order_relaxed);
    }
    // The direction read by the local side (toRelay) or the relay side splices or
    // copies through a buffer; set when its data phase starts and when it falls back.
    void dataPath(bool toRelay, bool splice) {
        (toRelay ? toRelayPath : fromRelayPath)
            .store(splice ? kSplice : kBuffered, std::memory_order_relaxed);
    }

    std::uint64_t toRelay() const { return toRelayBytes.load(std::memory_order_relaxed); }
    std::uint64_t fromRelay() const { return fromRelayBytes.load(std::memory_order_relaxed); }
    // "setup" before the data phase, "buffered" when either direction copies, else
    // "splice".
    const char* path() const;
    // Whether either side has yet to begin its data phase.
    bool settingUp() const {
        return toRelayPath.load(std::memory_order_relaxed) == kSetup ||
               fromRelayPath.load(std::memory_order_relaxed) == kSetup;
    }

    // The tunnel's transaction id, the port it was accepted on, the relay's address
    // as the gate named it, and when the gate granted it.
    const std::string key;
    const int listenport;
    const std::string relay;
    const clock::time_point since;

private:
    static constexpr int kSetup = 0;
    static constexpr int kSplice = 1;
    static constexpr int kBuffered = 2;

    std::atomic<std::uint64_t> toRelayBytes{0};
    std::atomic<std::uint64_t> fromRelayBytes{0};
    std::atomic<int> toRelayPath{kSetup};
    std::atomic<int> fromRelayPath{kSetup};
};

// The per-port figures of one listening port: held by the port's record and by every
// connection accepted on it, so that a connection refused after its port closed still
// counts where it was accepted. Relaxed atomics; listenport never changes.
struct port_gauge {
    explicit port_gauge(int port) : listenport(port) {}
    const int listenport;
    std::atomic<std::uint64_t> accepted{0};
    // Accepted connections the gate refused a connection flag.
    std::atomic<std::uint64_t> refused{0};
};
