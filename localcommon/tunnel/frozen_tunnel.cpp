#include "tunnel/frozen_tunnel.h"

#include <unistd.h>

#include <utility>

namespace {

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

frozen_tunnel::frozen_tunnel(frozen_tunnel&& other) noexcept { *this = std::move(other); }

frozen_tunnel& frozen_tunnel::operator=(frozen_tunnel&& other) noexcept {
    if (this == &other) return *this;
    closeAll();
    key = std::move(other.key);
    connflag = std::move(other.connflag);
    user = std::move(other.user);
    listenport = other.listenport;
    relay = std::move(other.relay);
    age = other.age;
    toRelayBytes = other.toRelayBytes;
    fromRelayBytes = other.fromRelayBytes;
    toRelaySpliced = other.toRelaySpliced;
    fromRelaySpliced = other.fromRelaySpliced;
    localFd = std::exchange(other.localFd, -1);
    relayFd = std::exchange(other.relayFd, -1);
    toRelayPipe = std::exchange(other.toRelayPipe, -1);
    fromRelayPipe = std::exchange(other.fromRelayPipe, -1);
    return *this;
}

void frozen_tunnel::closeAll() {
    closeFd(localFd);
    closeFd(relayFd);
    closeFd(toRelayPipe);
    closeFd(fromRelayPipe);
}

frozen_port::frozen_port(frozen_port&& other) noexcept { *this = std::move(other); }

frozen_port& frozen_port::operator=(frozen_port&& other) noexcept {
    if (this == &other) return *this;
    closeAll();
    listenport = other.listenport;
    user = std::move(other.user);
    targetIp = std::move(other.targetIp);
    targetPort = other.targetPort;
    fd = std::exchange(other.fd, -1);
    return *this;
}

void frozen_port::closeAll() { closeFd(fd); }
