/*
 * Feeds sequences of tunnel counts to a burst_trim and compares the positions where update()
 * returned true with the expected ones. Reaching the high mark arms it; the first count at or
 * below the low mark then fires it once.
 */
#include "pump/burst_trim.h"

#include <gtest/gtest.h>

#include <vector>

// When the tunnel count says a burst has ended.

namespace {

TEST(BurstTrim, TrimsOnceWhenACountFallsFromABurstToTheLowWaterMark) {
    struct Case {
        const char* name;
        std::vector<std::size_t> counts;
        std::vector<std::size_t> trimsAt;  // indexes into counts
    };
    const Case cases[] = {
        {"never a burst", {1, 50, 99, 30, 0}, {}},
        {"burst, then down to the mark", {50, 100, 60, 11, 10, 5, 0}, {4}},
        {"down in one step", {100, 0}, {1}},
        {"back up without a new burst", {100, 10, 90, 10}, {1}},
        {"a second burst trims again", {100, 10, 100, 0}, {1, 3}},
        {"stays above the mark", {100, 11, 50, 11}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With marks 100 and 10, the counts 50, 100, 60, 11, 10, 5, 0 fire only at index 4, the
        // first 10.
        burst_trim t(100, 10);
        std::vector<std::size_t> trims;
        for (std::size_t i = 0; i < c.counts.size(); ++i) {
            if (t.update(c.counts[i])) trims.push_back(i);
        }
        EXPECT_EQ(trims, c.trimsAt);
    }
}

}  // namespace
