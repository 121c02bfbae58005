#pragma once

#include <cstddef>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

// Runs io until nothing is left to do, or a bounded number of handlers: an
// operation over in-memory streams that never ends fails the test instead of
// hanging it.
inline void runBounded(boost::asio::io_context& io) {
    std::size_t handlers = 0;
    while (handlers < 100000 && io.run_one()) ++handlers;
    ASSERT_TRUE(io.stopped()) << "still running after " << handlers << " handlers";
}
