#pragma once

// A callback that can be held inside, to check that removing a callback waits for
// a call already running on another thread (the owner of the callback may go as
// soon as the removal returns):
//
//   HeldCall held;
//   owner.setCallback([&] { held.enter(); });
//   ... make the owner call it on its thread ...
//   ASSERT_TRUE(held.waitInside());
//   EXPECT_TRUE(held.removalWaitsForTheCall([&] { owner.setCallback(nullptr); }));

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "wait_until.h"

class HeldCall {
public:
    // The callback's body: stays inside until the removal has been seen to wait.
    void enter() {
        inside = true;
        waitUntil([this] { return release.load(); }, std::chrono::seconds(30));
        done = true;
    }

    bool waitInside() { return waitUntil([this] { return inside.load(); }); }

    // Runs remove on a second thread while the call is held: it must not return
    // for a while, and once the call is let go it returns after the call has ended.
    ::testing::AssertionResult removalWaitsForTheCall(const std::function<void()>& remove) {
        std::atomic<bool> removed{false};
        bool doneWhenRemoved = false;
        std::thread remover([&] {
            remove();
            doneWhenRemoved = done.load();
            removed = true;
        });
        const bool waited =
            expectNothingFor(std::chrono::milliseconds(200), [&] { return removed.load(); });
        release = true;
        remover.join();
        if (!waited) {
            return ::testing::AssertionFailure() << "the removal returned while the call still ran";
        }
        if (!doneWhenRemoved) {
            return ::testing::AssertionFailure() << "the call still ran after the removal returned";
        }
        return ::testing::AssertionSuccess();
    }

private:
    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
    std::atomic<bool> done{false};
};
