#include "pump/burst_trim.h"

#include <malloc.h>

bool burst_trim::update(std::size_t tunnels) {
    if (tunnels > peak_) peak_ = tunnels;
    if (peak_ < burst_ || tunnels > lowWater_) return false;
    // Counted again from here: the next trim needs a new burst.
    peak_ = tunnels;
    return true;
}

void burst_trim::trim() { ::malloc_trim(0); }
