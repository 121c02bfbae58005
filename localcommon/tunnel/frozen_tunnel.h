#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// One tunnel between two instances: its two sockets, the pipes that hold the bytes
// it had read but not yet written (one per direction, -1 where none was held), and
// what its state entry says of it. Made by local_relay_pair::freeze once no I/O
// thread runs; taken by local_relay_mgr::resumeTunnel in the next instance.
//
//   local program <--> localFd  [toRelayPipe  ->]  relayFd <--> relay
//                               [<- fromRelayPipe]
//
// Not a byte of the tunnel is in user space: a pipe holds, in the kernel, what a
// move had read and not yet written (a buffered move's bytes are put into a pipe of
// their own at the freeze), and the sockets hold the rest.
//
// Owns its descriptors: whatever is still open when it goes is closed (the sockets
// with a reset, as SO_LINGER 0 was set at the freeze).
struct frozen_tunnel {
    frozen_tunnel() = default;
    ~frozen_tunnel() { closeAll(); }
    frozen_tunnel(frozen_tunnel&& other) noexcept;
    frozen_tunnel& operator=(frozen_tunnel&& other) noexcept;
    frozen_tunnel(const frozen_tunnel&) = delete;
    frozen_tunnel& operator=(const frozen_tunnel&) = delete;

    void closeAll();

    std::string key;
    std::string connflag;
    std::string user;
    int listenport = 0;
    // The relay as the gate named it ("host:port"), for the status.
    std::string relay;
    std::chrono::steady_clock::duration age{};
    std::uint64_t toRelayBytes = 0;
    std::uint64_t fromRelayBytes = 0;
    bool toRelaySpliced = true;
    bool fromRelaySpliced = true;

    int localFd = -1;
    int relayFd = -1;
    int toRelayPipe = -1;
    int fromRelayPipe = -1;
};

// One listening port between two instances: its socket and what it was opened for.
struct frozen_port {
    frozen_port() = default;
    ~frozen_port() { closeAll(); }
    frozen_port(frozen_port&& other) noexcept;
    frozen_port& operator=(frozen_port&& other) noexcept;
    frozen_port(const frozen_port&) = delete;
    frozen_port& operator=(const frozen_port&) = delete;

    void closeAll();

    int listenport = 0;
    std::string user;
    std::string targetIp;
    int targetPort = 0;
    int fd = -1;
};
