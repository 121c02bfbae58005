#pragma once

#include <chrono>

// How long a listening socket waits after an accept error before it accepts again.
// Such errors are mostly a lack of resources (descriptors, memory): the connection
// stays in the kernel's queue, which stays readable, so accepting again at once
// would only spin. The pause starts at `first` and doubles with every error in a row
// up to `longest` (equal values: a fixed pause); an accepted connection ends the
// series. Pure; used on the listener's thread only.
class accept_pause {
public:
    accept_pause(std::chrono::milliseconds first, std::chrono::milliseconds longest);

    // After an accept error: the pause to wait now.
    std::chrono::milliseconds next();
    // After an accepted connection.
    void reset() { current = std::chrono::milliseconds(0); }

private:
    const std::chrono::milliseconds first;
    const std::chrono::milliseconds longest;
    std::chrono::milliseconds current{0};
};
