#pragma once

// The far ends of tunnels, played by the test in place of the gate.

#include <chrono>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "far_end_tunnel.h"
#include "sync_list.h"

namespace client_test {

namespace asio = boost::asio;
using asio::ip::tcp;

// Far ends of tunnels played by the test instead of the gate (devgate's "startconn
// external PREFIX"): each connects to the relay as role "a" with one of the flags the
// gate hands out and on to the target. Any far end pairs with any client, since all
// lead to the same target. They live on a thread of the test, so they outlive a gate
// that is killed.
class FarEnds {
public:
    FarEnds() : work(asio::make_work_guard(io)), thread([this] { io.run(); }) {}
    ~FarEnds() {
        asio::post(io, [this] {
            for (auto& t : tunnels) t->stop("test ends");
        });
        work.reset();
        thread.join();
    }
    void start(const std::string& flag, int relayPort, int targetPort) {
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
    size_t count(const std::string& start) const {
        size_t n = 0;
        for (const auto& line : events.snapshot()) n += line.compare(0, start.size(), start) == 0;
        return n;
    }
    SyncList<std::string> events;

private:
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::list<std::shared_ptr<far_end_tunnel>> tunnels;  // I/O thread only
    std::thread thread;
};

}  // namespace client_test
