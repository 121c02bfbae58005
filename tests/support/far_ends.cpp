/*
 * Runs the test's tunnels on one I/O thread and collects their event lines. Tunnels are made,
 * started and stopped by handlers posted to that thread, so the list of them needs no lock, while
 * count() works on a snapshot of the lines.
 */
#include "far_ends.h"

#include <boost/asio/post.hpp>
#include <chrono>

namespace client_test {

FarEnds::FarEnds() : work(asio::make_work_guard(io)), thread([this] { io.run(); }) {}

FarEnds::~FarEnds() {
    asio::post(io, [this] {
        for (auto& t : tunnels) t->stop("test ends");
    });
    // The guard kept run() going while there were no tunnels; without it, run() returns once the
    // posted stop and the remaining handlers are done.
    work.reset();
    thread.join();
}

void FarEnds::start(const std::string& flag, int relayPort, int targetPort) {
    const tcp::endpoint relay(asio::ip::make_address("127.0.0.1"),
                              static_cast<unsigned short>(relayPort));
    const tcp::endpoint target(asio::ip::make_address("127.0.0.1"),
                               static_cast<unsigned short>(targetPort));
    asio::post(io, [this, flag, relay, target] {
        auto t = std::make_shared<far_end_tunnel>(
            io, flag, flag, relay, target, std::chrono::seconds(60),
            [this](const std::string& line) { events.push(line); });
        tunnels.push_back(t);
        t->start();
    });
}

size_t FarEnds::count(const std::string& start) const {
    size_t n = 0;
    for (const auto& line : events.snapshot()) n += line.compare(0, start.size(), start) == 0;
    return n;
}

}  // namespace client_test
