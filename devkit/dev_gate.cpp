#include "dev_gate.h"

#include <future>
#include <utility>

#include <boost/asio/post.hpp>

#include "net/endpoint_text.h"
#include "tls_server_context.h"

namespace asio = boost::asio;

dev_gate::dev_gate(const options& opts_, EventFunc events_)
    : opts(opts_),
      events(std::move(events_)),
      work(asio::make_work_guard(io)),
      listener(
          io, [this](asio::ip::tcp::socket socket) { protocol.accept(std::move(socket), tls); },
          [this](const std::string& line) { emit(line); }),
      protocol(io, opts, [this](const std::string& line) { emit(line); }),
      commands(protocol),
      running(false) {}

dev_gate::~dev_gate() { stop(); }

bool dev_gate::start(std::string& error) {
    if (!opts.tls_cert_file.empty()) {
        // Must be set before listener.start(), because the accept callback hands this pointer to
        // the protocol with each new socket.
        tls = tls_server_context::make(opts.tls_cert_file, opts.tls_key_file,
                                       opts.tls_client_ca_file, error);
        if (!tls) return false;
    }
    if (!listener.open(opts.listen_ip, opts.listen_port, error)) return false;
    emit("devgate listening on " + endpoint_text::format(listener.endpoint()));
    if (tls) {
        emit(std::string("devgate speaks TLS") +
             (opts.tls_client_ca_file.empty() ? "" : ", client certificates required"));
    }
    listener.start();
    {
        std::lock_guard<std::mutex> lock(runningMutex);
        running = true;
    }
    thread = std::thread([this] { io.run(); });
    return true;
}

void dev_gate::stop() {
    // A second call, or one after a failed start(), finds no thread to join and returns.
    if (!thread.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(runningMutex);
        running = false;
    }
    // Commands posted while running was still set are queued ahead of this handler, so their
    // callers are answered before the links close.
    asio::post(io, [this] { closeAll(); });
    // With the listener and every socket closed, run() returns once the aborted
    // handlers have drained.
    work.reset();
    thread.join();
}

void dev_gate::closeAll() {
    listener.close();
    protocol.closeAll("gate stopping");
}

std::string dev_gate::execute(const std::string& line) {
    auto result = std::make_shared<std::promise<std::string>>();
    std::future<std::string> answer = result->get_future();
    {
        std::lock_guard<std::mutex> lock(runningMutex);
        if (!running) return "error gate not running";
        asio::post(io, [this, line, result] { result->set_value(commands.run(line)); });
    }
    // Waits with the lock already released, so a running command keeps neither stop() nor other
    // callers off the mutex.
    return answer.get();
}

void dev_gate::emit(const std::string& line) {
    if (events) events(line);
}
