#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "dev_listener.h"
#include "fault_link.h"
#include "packet_filter.h"

// A TCP proxy that injects faults between a program and its server:
//
//      client ──► fault_proxy (listen) ──► target (devgate, devrelay, ...)
//
// Every accepted connection becomes a fault_link to the target. Faults are set by
// commands, the same ones the faultproxy program reads from standard input:
//
//   delay MS [#N]                      hold each chunk MS milliseconds
//   pause [up|down|both] [#N]          start no read in that direction
//   resume [#N]                        read again in both directions
//   drop [up|down|both] [#N]           read and discard; the sockets stay open
//   pass [#N]                          undo delay, pause, drop and cut-at
//   cut fin|rst [up|down BYTES] [#N]   close both ends now, or once BYTES have passed
//                                      in that direction (counted from the link's start)
//   blackhole [#N]                     stop acknowledging (see below)
//   stats                              the figures below as one line
//   target PORT                        links accepted from now on go to PORT on the
//                                      target's address; open links keep theirs
//
// "up" is from the client to the target. Without #N a command applies to every open
// link and, except cut-now and blackhole, to every link accepted later; with #N to
// that link only (links are numbered from 1 in the order they were accepted).
//
// Black-hole: the kernel drops every packet of the client's connection (packet_filter,
// nftables), so the client's segments and keepalive probes go unacknowledged and it
// hears nothing back, as when the server's host vanishes; the proxy stops reading and
// writing that link. Where nftables cannot be used the link is only frozen: the
// client's window then closes but its segments are still acknowledged, and the
// answer says so ("ok blackhole frozen-only").
//
// Threading: one I/O thread of its own runs the listener and every link. start() and
// stop() are called from one controlling thread; execute(), figures() and links() from
// any thread but the I/O thread (they post there and wait). The event function runs on
// the I/O thread.
class fault_proxy {
public:
    struct options {
        std::string listen_ip = "127.0.0.1";
        unsigned short listen_port = 0;  // 0: an ephemeral port
        std::string target_ip = "127.0.0.1";
        unsigned short target_port = 0;
    };
    // What the proxy has done so far.
    struct figures {
        std::uint64_t accepted = 0;
        std::uint64_t open = 0;
        std::uint64_t passed[2] = {0, 0};  // bytes, up and down, of links open and closed
        std::uint64_t dropped[2] = {0, 0};
        std::uint64_t cuts = 0;        // links ended by a cut
        std::uint64_t blackholes = 0;  // links black-holed
        std::uint64_t faults = 0;      // fault commands that took effect
    };
    // One open link.
    struct link_info {
        int id = 0;
        unsigned short peerPort = 0;  // the client's port of the accepted connection
        std::uint64_t passed[2] = {0, 0};
        bool frozen = false;
    };
    typedef std::function<void(const std::string& line)> EventFunc;

    explicit fault_proxy(const options& opts, EventFunc events = EventFunc());
    ~fault_proxy();

    fault_proxy(const fault_proxy&) = delete;
    fault_proxy& operator=(const fault_proxy&) = delete;

    // Binds, reports "faultproxy listening on IP:PORT" and starts the I/O thread.
    bool start(std::string& error);
    // Closes the listener and every link; joins the I/O thread.
    void stop();
    boost::asio::ip::tcp::endpoint endpoint() const { return listener.endpoint(); }

    // Runs one command and returns its answer ("ok ...", "error ...").
    std::string execute(const std::string& line);
    figures stats();
    std::vector<link_info> links();

private:
    // Which links a command reaches: every open one (and the defaults), or one.
    struct selection {
        bool all = true;
        int id = 0;
    };

    void on_accept(boost::asio::ip::tcp::socket socket);
    void on_link_done(int id, const std::string& why, const fault_link::counts& bytes);
    // Runs fn on the I/O thread and waits for its result.
    template <class T>
    T onIoThread(std::function<T()> fn);

    // Applies edit to the selected links' faults (and the defaults); I/O thread.
    std::string editFaults(const selection& which, const std::string& verb,
                           const std::function<void(fault_link::faults&)>& edit);
    std::string cutNow(const selection& which, fault_link::cut_mode how);
    std::string blackhole(const selection& which);
    // Totals with the open links' bytes added; I/O thread.
    figures currentFigures() const;
    std::string statsLine();
    void emit(const std::string& line);

    const options opts;
    EventFunc events;
    boost::asio::ip::tcp::endpoint target;
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    dev_listener listener;
    // Commands post only while running is set (see dev_gate for the same order).
    std::mutex runningMutex;
    bool running;  // guarded by runningMutex
    std::thread thread;
    // Used by execute() on the caller's thread only (nft runs synchronously).
    std::mutex filterMutex;
    packet_filter filter;  // guarded by filterMutex

    // I/O thread only from here on.
    int nextId;
    fault_link::faults defaults;
    std::map<int, std::shared_ptr<fault_link>> open;
    figures totals;  // closed links' bytes; open links' are added when asked
};
