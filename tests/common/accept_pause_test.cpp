#include "net/accept_pause.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using ms = std::chrono::milliseconds;

// The pauses of errors in a row, and after an accept in between: the listener
// manager's doubling one and the metrics endpoint's fixed one.
TEST(AcceptPause, DoublesToTheLongestAndStartsOverAfterAnAccept) {
    struct Case {
        const char* name;
        ms first;
        ms longest;
        std::vector<long long> pauses;  // -1: an accepted connection
    };
    const Case cases[] = {
        {"doubling", ms(100), ms(1000), {100, 200, 400, 800, 1000, 1000, -1, 100, 200}},
        {"fixed", ms(500), ms(500), {500, 500, 500, -1, 500}},
        {"longest not a power of two away", ms(300), ms(1000), {300, 600, 1000, 1000}},
    };
    for (const Case& c : cases) {
        accept_pause pause(c.first, c.longest);
        std::vector<long long> got;
        for (long long expected : c.pauses) {
            if (expected < 0) {
                pause.reset();
                got.push_back(-1);
            } else {
                got.push_back(pause.next().count());
            }
        }
        EXPECT_EQ(got, c.pauses) << c.name;
    }
}

}  // namespace
