#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "gate_endpoint.h"

// The order in which the gates are tried and when the client moves from one to the
// next: the primary first; after kFailuresToMove failures in a row (failed connects,
// or links lost, whether they had come up or not) or at once after a login refused
// for now, the next gate, wrapping round; while on a fallback, the primary again
// every probe interval. Pure: the caller tells it what happened and when, and does
// what it says.
//
// Threading: none of its own; the gate link's thread owns the instance.
class gate_rotation {
public:
    typedef std::chrono::steady_clock clock;
    static constexpr int kFailuresToMove = 3;

    // gates[0] is the primary; fewer than two gates: it never moves.
    explicit gate_rotation(std::vector<gate_endpoint> gates = std::vector<gate_endpoint>(),
                           clock::duration probeEvery = std::chrono::minutes(5));

    // Whether there is anywhere to move to.
    bool enabled() const { return gates.size() > 1; }
    const std::vector<gate_endpoint>& all() const { return gates; }
    const gate_endpoint& current() const { return gates[at]; }
    const gate_endpoint& primary() const { return gates[0]; }
    std::size_t index() const { return at; }
    bool onPrimary() const { return at == 0; }

    // A connect attempt to the current gate failed, or its link was lost. True when
    // this moved on to the next gate (current() is then that one).
    bool failed(clock::time_point now);
    // The current gate refused a login for now (a code of 50 or more): moves on at
    // once. True when it moved.
    bool refused(clock::time_point now);
    // Logged in on the current gate: its failures start again from none.
    void loggedIn();

    // When to try the primary again: while on a fallback, one probe interval after
    // the move there and after each failed try; clock::time_point::max() on the primary.
    clock::time_point probeAt() const { return nextProbe; }
    // A try of the primary did not end in a login.
    void probeFailed(clock::time_point now);
    // A try of the primary logged in: it is the current gate again.
    void returned();

    // Whether every gate has had its turn since the last login (or the start) and the
    // rotation is back where it began: a first login gives up then.
    bool exhausted() const { return enabled() && movesSinceLogin >= gates.size(); }
    // Changes of the current gate so far: moves on and returns to the primary.
    std::uint64_t changes() const { return changeCount; }

private:
    void moveOn(clock::time_point now);

    std::vector<gate_endpoint> gates;
    clock::duration probeEvery;
    std::size_t at = 0;
    int failures = 0;
    std::size_t movesSinceLogin = 0;
    std::uint64_t changeCount = 0;
    clock::time_point nextProbe = clock::time_point::max();
};
