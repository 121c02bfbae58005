#include "gate_rotation.h"

#include <utility>

gate_rotation::gate_rotation(std::vector<gate_endpoint> gates_, clock::duration probeEvery_)
    : gates(std::move(gates_)), probeEvery(probeEvery_) {
    if (gates.empty()) gates.push_back(gate_endpoint());
}

bool gate_rotation::failed(clock::time_point now) {
    if (!enabled()) return false;
    if (++failures < kFailuresToMove) return false;
    moveOn(now);
    return true;
}

bool gate_rotation::refused(clock::time_point now) {
    if (!enabled()) return false;
    moveOn(now);
    return true;
}

void gate_rotation::loggedIn() {
    failures = 0;
    movesSinceLogin = 0;
}

void gate_rotation::probeFailed(clock::time_point now) {
    if (!onPrimary()) nextProbe = now + probeEvery;
}

void gate_rotation::returned() {
    if (onPrimary()) return;
    at = 0;
    failures = 0;
    movesSinceLogin = 0;
    ++changeCount;
    nextProbe = clock::time_point::max();
}

void gate_rotation::moveOn(clock::time_point now) {
    at = (at + 1) % gates.size();
    failures = 0;
    ++movesSinceLogin;
    ++changeCount;
    nextProbe = onPrimary() ? clock::time_point::max() : now + probeEvery;
}
