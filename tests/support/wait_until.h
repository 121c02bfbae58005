#pragma once

// The two ways a test waits. waitUntil waits for an event: it returns as soon as the
// condition holds, and the bound only limits a failing run. expectNothingFor is the
// other kind: a window in which nothing may happen, the window itself being what the
// test asserts ("no second report comes", "nothing completes twice").

#include <chrono>
#include <thread>

// Polls pred every 10 ms until it holds or timeout passes; the last outcome of pred.
template <class Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Watches pred for the whole window; true when it never held. A test asserting that
// something does not happen gives it the time the thing would have taken.
template <class Pred>
bool expectNothingFor(std::chrono::milliseconds window, Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + window;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return !pred();
}

// A window in which the test lets the program run and only afterwards checks that
// nothing more happened (the check being the assertion that follows).
inline void quietWindow(std::chrono::milliseconds window) {
    std::this_thread::sleep_for(window);
}
