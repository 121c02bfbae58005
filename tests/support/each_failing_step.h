#pragma once

#include <cstddef>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/fail_count.hpp>
#include <gtest/gtest.h>

// One attempt of an operation over Beast's in-memory streams, with one step made to
// fail: `index` counts the reads and writes from 0, and `fails` fails the one at
// index (streams made with it share the count). The attempt sets gotThrough when
// the operation ran to its end without meeting the failure.
struct FailingStep {
    boost::asio::io_context& io;
    boost::beast::test::fail_count& fails;
    std::size_t index;
    bool gotThrough = false;
};

// Runs attempt(FailingStep&) with step 0 failing, then step 1, and so on, each on a
// fresh io_context, until an attempt gets through: every failure point of the
// operation is met once. An operation that never gets through within `most` steps
// fails the test.
template <class Attempt>
void failEachStepInTurn(Attempt attempt, std::size_t most = 100) {
    for (std::size_t index = 0; index < most; ++index) {
        SCOPED_TRACE("failing step " + std::to_string(index));
        boost::asio::io_context io;
        // fail_count(n) fails the n-th read or write, counted from 1.
        boost::beast::test::fail_count fails(index + 1);
        FailingStep step{io, fails, index};
        attempt(step);
        if (step.gotThrough || ::testing::Test::HasFatalFailure()) return;
    }
    ADD_FAILURE() << "no attempt got through within " << most << " steps";
}
