/*
 * Logs a statistics line at a fixed interval through a timer that each run arms again, with
 * starting and stopping posted to the timer's executor.
 */
#include "stats_reporter.h"

#include <boost/asio/post.hpp>

#include "stats/client_stats.h"
#include "log/loghelper.h"

namespace asio = boost::asio;

stats_reporter::stats_reporter(IOService& io, std::chrono::milliseconds interval_)
    : timer(io), interval(interval_), stopped(false) {}

void stats_reporter::start() {
    asio::post(timer.get_executor(), [self = shared_from_this()] { self->doStart(); });
}

void stats_reporter::stop() {
    asio::post(timer.get_executor(), [self = shared_from_this()] { self->doStop(); });
}

void stats_reporter::doStart() {
    // A stop that ran first wins: the timer is never armed.
    if (stopped) return;
    arm();
}

void stats_reporter::doStop() {
    stopped = true;
    timer.cancel();
}

void stats_reporter::arm() {
    timer.expires_after(interval);
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        self->onTimer(ec);
    });
}

void stats_reporter::onTimer(const boost::system::error_code& ec) {
    // cancel() cannot recall a wait that has already expired; its handler arrives without an
    // error, so stopped is tested too.
    if (stopped || ec) return;
    loghelper::logStats(Singleton<client_stats>::instance().statsLine());
    arm();
}
