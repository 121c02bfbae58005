#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "net/io_service_pool.h"

// Writes the "stats|" line of client_stats at Info once every interval, so that a
// host without a metrics scraper still keeps a history in its log. The line is made
// from relaxed atomic loads and written like any other log line: the context that
// runs the timer is never held up.
//
// Threading: start() and stop() may be called from any thread; they post their work
// to the timer's context, where every handler runs. stopped is touched there only.
class stats_reporter : public std::enable_shared_from_this<stats_reporter> {
public:
    stats_reporter(IOService& io, std::chrono::milliseconds interval);

    stats_reporter(const stats_reporter&) = delete;
    stats_reporter& operator=(const stats_reporter&) = delete;

    // Writes the first line one interval from now.
    void start();
    // No line after this one has run on the timer's context.
    void stop();

private:
    void doStart();
    void doStop();
    void arm();
    void onTimer(const boost::system::error_code& ec);

    boost::asio::steady_timer timer;
    const std::chrono::milliseconds interval;
    bool stopped;
};
