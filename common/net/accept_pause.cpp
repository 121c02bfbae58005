#include "net/accept_pause.h"

#include <algorithm>

accept_pause::accept_pause(std::chrono::milliseconds first_, std::chrono::milliseconds longest_)
    : first(first_), longest(longest_) {}

std::chrono::milliseconds accept_pause::next() {
    current = current.count() == 0 ? first : std::min(current * 2, longest);
    return current;
}
