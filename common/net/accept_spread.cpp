#include "net/accept_spread.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>

std::size_t accept_spread::usableCpus() {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (::sched_getaffinity(0, sizeof(mask), &mask) == 0) {
        const int n = CPU_COUNT(&mask);
        if (n > 0) return static_cast<std::size_t>(n);
    }
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<std::size_t>(online) : 1;
}

std::size_t accept_spread::contexts(std::size_t cpus, std::size_t poolSize) {
    const std::size_t wanted = cpus > 1 ? cpus - 1 : 1;
    return std::max<std::size_t>(1, std::min(wanted, poolSize));
}
