#pragma once

#include <cstddef>

// How many I/O contexts one listening port accepts on. A port watched from one
// context runs all its tunnels on that context's thread, which caps a busy port at
// one core; watched from several, each accepted connection (and its tunnel) stays on
// the thread that took it. One CPU is left for the rest of the process and its
// peers (the gate link, the local programs, the relay on the same host): on two
// cores a second accepting thread measured slower, not faster.
//
// Threading: pure functions; usableCpus() reads the calling thread's CPU mask.
class accept_spread {
public:
    // The CPUs this process may run on: the count of its CPU affinity mask, which is
    // what taskset and cpusets limit (and what nproc reports), rather than the CPUs
    // online, which a process limited to two of fifteen would still see as fifteen.
    // Falls back to the CPUs online when the mask cannot be read; at least 1.
    static std::size_t usableCpus();

    // The contexts a port accepts on with `cpus` usable CPUs and a pool of
    // `poolSize` contexts: one CPU less than there are, at most the pool, at least 1.
    static std::size_t contexts(std::size_t cpus, std::size_t poolSize);
};
