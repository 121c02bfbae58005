#include "bench_relay.h"

#include <boost/asio/post.hpp>
#include <csignal>

#include "net/endpoint_text.h"
#include "relay_session.h"
#include "tls_server_context.h"

namespace asio = boost::asio;

bench_relay::bench_relay(const options& opts_, EventFunc events_)
    : opts(opts_),
      events(std::move(events_)),
      work(asio::make_work_guard(io)),
      started(0),
      failed(0),
      resumed(0) {}

bench_relay::~bench_relay() { stop(); }

bool bench_relay::start(std::string& error) {
    // splice(2) into a socket whose peer has gone raises SIGPIPE, and unlike send()
    // it takes no MSG_NOSIGNAL: a closing target must end its tunnel, not the relay.
    std::signal(SIGPIPE, SIG_IGN);
    // The certificate is loaded only when a TLS listener is configured; on_tls_accept()
    // dereferences this context, so it must exist before accepting begins.
    if (!opts.tlsHandshake.empty() || !opts.tlsForward.empty()) {
        tls = tls_server_context::make(opts.tlsCert, opts.tlsKey, "", error);
        if (!tls) return false;
    }
    for (const endpoint& ep : opts.handshake) {
        if (!listen(ep, nullptr, false, error)) return false;
    }
    for (const auto& fw : opts.forward) {
        // The listener keeps this address for its lifetime. It points into opts, a const member,
        // so the vector cannot reallocate under it.
        if (!listen(fw.first, &fw.second, false, error)) return false;
    }
    for (const endpoint& ep : opts.tlsHandshake) {
        if (!listen(ep, nullptr, true, error)) return false;
    }
    for (const auto& fw : opts.tlsForward) {
        if (!listen(fw.first, &fw.second, true, error)) return false;
    }
    // Accepting begins only after every bind has succeeded; a failed one returns earlier, with no
    // thread running.
    for (auto& l : listeners) l->start();
    thread = std::thread([this] { io.run(); });
    return true;
}

bool bench_relay::listen(const endpoint& ep, const endpoint* target, bool overTls,
                         std::string& error) {
    const auto event = [this](const std::string& line) { emit(line); };
    listeners.emplace_back(new dev_listener(
        io,
        [this, target, overTls](asio::ip::tcp::socket s) {
            if (overTls) {
                on_tls_accept(std::move(s), target);
            } else {
                on_accept(std::move(s), target);
            }
        },
        event));
    if (!listeners.back()->open(ep.address().to_string(), ep.port(), error)) return false;
    const std::string kind =
        std::string(overTls ? "tls " : "") + (target ? "forward" : "handshake");
    // Prints the bound endpoint, not the requested one, so that a configured port 0 shows the port
    // really in use.
    emit("benchrelay " + kind + " on " + endpoint_text::format(listeners.back()->endpoint()) +
         (target ? " to " + endpoint_text::format(*target) : std::string()));
    return true;
}

void bench_relay::stop() {
    if (!thread.joinable()) return;
    // Runs on the I/O thread, which owns the counters. io.stop() makes run() return although the
    // work guard is still held and tunnels may be open.
    asio::post(io, [this] {
        for (auto& l : listeners) l->close();
        emit("benchrelay stopped tunnels=" + std::to_string(started) +
             " failed=" + std::to_string(failed) +
             (tls ? " tls_resumed=" + std::to_string(resumed) : std::string()));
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
    // No table holds the session: the handlers of its pending operations keep it alive through
    // shared_from_this().
    std::make_shared<plain_relay_session>(std::move(socket), target, sessionEnd())->start();
}

void bench_relay::on_tls_accept(asio::ip::tcp::socket socket, const endpoint* target) {
    std::make_shared<tls_relay_session>(
        asio::ssl::stream<asio::ip::tcp::socket>(std::move(socket), *tls), target, sessionEnd())
        ->start();
}

std::function<void(bool, bool, const std::string&)> bench_relay::sessionEnd() {
    // A success is counted when the data phase begins, so a tunnel that breaks later still counts
    // as started and not as failed.
    return [this](bool ok, bool wasResumed, const std::string& why) {
        if (ok) {
            ++started;
            if (wasResumed) ++resumed;
            return;
        }
        ++failed;
        emit("tunnel failed: " + why);
    };
}

void bench_relay::emit(const std::string& line) {
    if (events) events(line);
}
