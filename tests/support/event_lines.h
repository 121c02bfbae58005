#pragma once

// Waiting, bounded, for a line a peer reported through its event callback (the
// devkit peers report one line per event they see).

#include <chrono>
#include <string>
#include <vector>

#include "sync_list.h"

namespace client_test {

// Whether a line that starts with start was reported within timeout.
inline bool sawEvent(const SyncList<std::string>& events, const std::string& start,
                     std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
    return events.waitUntil(
        [&](const std::vector<std::string>& lines) {
            for (const auto& l : lines) {
                if (l.compare(0, start.size(), start) == 0) return true;
            }
            return false;
        },
        timeout);
}

// Whether a line that holds text anywhere was reported within timeout.
inline bool sawText(const SyncList<std::string>& events, const std::string& text,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
    return events.waitUntil(
        [&](const std::vector<std::string>& lines) {
            for (const auto& l : lines) {
                if (l.find(text) != std::string::npos) return true;
            }
            return false;
        },
        timeout);
}

}  // namespace client_test
