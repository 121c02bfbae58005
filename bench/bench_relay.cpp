#include "bench_relay.h"

#include <boost/asio/post.hpp>
#include <csignal>

#include "endpoint_text.h"
#include "relay_session.h"

namespace asio = boost::asio;

bench_relay::bench_relay(const options& opts_, EventFunc events_)
    : opts(opts_),
      events(std::move(events_)),
      work(asio::make_work_guard(io)),
      started(0),
      failed(0) {}

bench_relay::~bench_relay() { stop(); }

bool bench_relay::start(std::string& error) {
    // splice(2) into a socket whose peer has gone raises SIGPIPE, and unlike send()
    // it takes no MSG_NOSIGNAL: a closing target must end its tunnel, not the relay.
    std::signal(SIGPIPE, SIG_IGN);
    const auto event = [this](const std::string& line) { emit(line); };
    for (const endpoint& ep : opts.handshake) {
        listeners.emplace_back(new dev_listener(
            io, [this](asio::ip::tcp::socket s) { on_accept(std::move(s), nullptr); }, event));
        if (!listeners.back()->open(ep.address().to_string(), ep.port(), error)) return false;
        emit("benchrelay handshake on " + endpoint_text::format(listeners.back()->endpoint()));
    }
    for (const auto& fw : opts.forward) {
        const endpoint* target = &fw.second;
        listeners.emplace_back(new dev_listener(
            io, [this, target](asio::ip::tcp::socket s) { on_accept(std::move(s), target); },
            event));
        if (!listeners.back()->open(fw.first.address().to_string(), fw.first.port(), error)) {
            return false;
        }
        emit("benchrelay forward on " + endpoint_text::format(listeners.back()->endpoint()) +
             " to " + endpoint_text::format(fw.second));
    }
    for (auto& l : listeners) l->start();
    thread = std::thread([this] { io.run(); });
    return true;
}

void bench_relay::stop() {
    if (!thread.joinable()) return;
    asio::post(io, [this] {
        for (auto& l : listeners) l->close();
        emit("benchrelay stopped tunnels=" + std::to_string(started) +
             " failed=" + std::to_string(failed));
        // Open tunnels end with the process; a benchmark has nothing to drain.
        io.stop();
    });
    thread.join();
}

std::vector<bench_relay::endpoint> bench_relay::endpoints() const {
    std::vector<endpoint> all;
    for (const auto& l : listeners) all.push_back(l->endpoint());
    return all;
}

void bench_relay::on_accept(asio::ip::tcp::socket socket, const endpoint* target) {
    auto session = std::make_shared<relay_session>(std::move(socket), target,
                                                   [this](bool ok, const std::string& why) {
                                                       if (ok) {
                                                           ++started;
                                                           return;
                                                       }
                                                       ++failed;
                                                       emit("tunnel failed: " + why);
                                                   });
    session->start();
}

void bench_relay::emit(const std::string& line) {
    if (events) events(line);
}
