#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "dev_listener.h"
#include "gate_frame_link.h"

// The gate of the benchmarks: takes any login, orders the client to open the
// configured port mappings, and grants every StartConnRequest at once with a flag
// that names the requested target (bench_flag), for the benchmark relay to follow.
// Nothing is logged per tunnel, so that the gate's round trip stays short.
//
// Threading: one I/O thread of its own runs the listener and every link; the
// counters and the link table are touched only there. start() and stop() are called
// from one controlling thread.
class bench_gate {
public:
    typedef boost::asio::ip::tcp::endpoint endpoint;
    // Open publicport on the client and carry its connections to target; ordered
    // after every login of user, or of any user when user is empty.
    struct mapping {
        std::string user;
        unsigned publicport = 0;
        endpoint target;
    };
    struct options {
        endpoint listen;
        endpoint relay;  // sent in every LoginResponse
        std::vector<mapping> maps;
    };
    // One printable line per event (listening, login, orders, links, totals at stop).
    typedef std::function<void(const std::string& line)> EventFunc;

    bench_gate(const options& opts, EventFunc events);
    ~bench_gate();

    bench_gate(const bench_gate&) = delete;
    bench_gate& operator=(const bench_gate&) = delete;

    // Binds, reports "benchgate listening on IP:PORT" and starts the I/O thread.
    bool start(std::string& error);
    // Closes the listener and every link, reports the totals, joins the I/O thread.
    void stop();
    endpoint boundEndpoint() const { return listener.endpoint(); }

private:
    void on_accept(boost::asio::ip::tcp::socket socket);
    void on_frame(const gate_frame_link::Ptr& link, const _MsgHeader& header,
                  const std::string& body);
    void handleLogin(const gate_frame_link::Ptr& link, uint32_t seq, const std::string& body);
    void handleStartConn(const gate_frame_link::Ptr& link, uint32_t seq, const std::string& body);
    void emit(const std::string& line);

    const options opts;
    EventFunc events;
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    dev_listener listener;
    std::map<int, gate_frame_link::Ptr> links;  // I/O thread
    int nextLinkId;                             // I/O thread
    std::uint64_t granted;                      // I/O thread
    std::uint64_t refused;                      // I/O thread
    std::thread thread;
};
