#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "dev_gate_commands.h"
#include "dev_gate_options.h"
#include "dev_gate_protocol.h"
#include "dev_listener.h"

// The development gate server: logs clients in, sends them the listen orders
// configured for each user, grants tunnels and plays their far end, and takes
// operator commands (execute()). Every event is reported as one printable line;
// passwords, digests and connection flags never appear in it.
//
// This class is the gate's lifecycle: the listener and the I/O thread. What the gate
// says on the client links, and whom it lets reach what, is dev_gate_protocol; the
// operator's command language is dev_gate_commands; the INI file is dev_gate_options.
//
// Threading: one I/O thread of its own runs the listener, every link, every tunnel
// and every command; the protocol and the commands are touched only on it. start()
// and stop() are called from one controlling thread; execute() from any thread except
// the I/O thread (runningMutex orders it against stop()). The event function runs on
// the I/O thread.
class dev_gate {
public:
    typedef dev_gate_options options;
    typedef dev_gate_options::mapping mapping;
    typedef dev_gate_options::user user;
    // One printable line per event.
    typedef std::function<void(const std::string& line)> EventFunc;

    // Reads [gate] and the [user.NAME] sections over the defaults in opts (see
    // dev_gate_options::load).
    static bool loadOptions(const std::string& path, options& opts, std::string& error) {
        return dev_gate_options::load(path, opts, error);
    }

    dev_gate(const options& opts, EventFunc events);
    ~dev_gate();

    dev_gate(const dev_gate&) = delete;
    dev_gate& operator=(const dev_gate&) = delete;

    // Binds, reports "devgate listening on IP:PORT" (and, with TLS, a line saying so)
    // and starts the I/O thread. False, with a reason, when binding or TLS fails.
    bool start(std::string& error);
    // Closes the listener, every link and every tunnel; joins the I/O thread.
    void stop();
    // The bound endpoint (valid after start).
    boost::asio::ip::tcp::endpoint endpoint() const { return listener.endpoint(); }

    // Runs one operator command (dev_gate_commands) on the I/O thread and returns its
    // answer ("ok push", "error ..."); an empty line returns an empty string.
    std::string execute(const std::string& line);

private:
    void closeAll();
    void emit(const std::string& line);

    const options opts;
    EventFunc events;
    // The listener, links and tunnels hold sockets of this context, and their handlers
    // capture `this` or the protocol: the thread is joined in stop() before any of it
    // goes.
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    dev_listener listener;
    std::shared_ptr<boost::asio::ssl::context> tls;  // set in start(), null when plain
    dev_gate_protocol protocol;
    dev_gate_commands commands;
    // execute() posts only while running is set, and stop() clears it before it lets
    // the I/O thread run out of work: so every posted command runs and answers.
    std::mutex runningMutex;
    bool running;  // guarded by runningMutex
    std::thread thread;
};
