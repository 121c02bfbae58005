#pragma once

// The far ends of tunnels, played by the test in place of the gate.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <thread>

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
    FarEnds();
    ~FarEnds();

    FarEnds(const FarEnds&) = delete;
    FarEnds& operator=(const FarEnds&) = delete;

    // A far end with flag, through the relay on relayPort to the target on targetPort.
    void start(const std::string& flag, int relayPort, int targetPort);
    // The far ends' events so far that begin with start.
    size_t count(const std::string& start) const;
    SyncList<std::string> events;

private:
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::list<std::shared_ptr<far_end_tunnel>> tunnels;  // I/O thread only
    std::thread thread;
};

}  // namespace client_test
