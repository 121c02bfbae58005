#include "metrics_server.h"

#include <algorithm>

#include <boost/asio/post.hpp>

#include "net/endpoint_text.h"
#include "log/loghelper.h"
#include "metrics_session.h"

using boost::system::error_code;
using loghelper::kv;
namespace asio = boost::asio;
using asio::ip::tcp;

metrics_server::metrics_server(IOService& io_, body_source body_, const limits& lim_)
    : io(io_), acceptor(io_), pauseTimer(io_), body(std::move(body_)), lim(lim_), boundPort(0) {}

metrics_server::metrics_server(IOService& io_, body_source body_)
    : metrics_server(io_, std::move(body_), limits()) {}

bool metrics_server::start(const std::string& listen, std::string& error) {
    tcp::endpoint endpoint;
    std::string why;
    if (!endpoint_text::parse(listen, endpoint, why, endpoint_text::ipv6_brackets::required)) {
        error = "not a numeric address and port";
        return false;
    }
    error_code ec;
    // Each step runs only if the one before succeeded, so ec still holds the first failure when
    // the message is made.
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(static_cast<int>(lim.max_sessions) * 4, ec);
    // Asked of the acceptor because binding port 0 lets the system pick the number.
    if (!ec) boundPort = acceptor.local_endpoint(ec).port();
    if (ec) {
        error = ec.message();
        error_code ignored;
        acceptor.close(ignored);
        return false;
    }
    do_accept();
    return true;
}

void metrics_server::stop() {
    // The bound shared_ptr keeps the server alive until do_stop() has run, even if the owner lets
    // go right after this call.
    asio::post(io, std::bind(&metrics_server::do_stop, shared_from_this()));
}

void metrics_server::do_stop() {
    error_code ignored;
    acceptor.close(ignored);
    pauseTimer.cancel();
    for (const std::weak_ptr<metrics_session>& w : sessions) {
        if (std::shared_ptr<metrics_session> s = w.lock()) s->close();
    }
    sessions.clear();
}

void metrics_server::do_accept() {
    acceptor.async_accept(std::bind(&metrics_server::on_accept, shared_from_this(),
                                    std::placeholders::_1, std::placeholders::_2));
}

void metrics_server::on_accept(const error_code& ec, tcp::socket socket) {
    // An accept may have succeeded with its handler still queued when do_stop() ran; the is_open()
    // test keeps that one from starting a session after the stop.
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (!ec) {
        acceptPause.reset();
        if (!makeRoom()) {
            // Every session is answering or has only just begun: a client that holds
            // its connections cannot make the endpoint hold more.
            error_code ignored;
            socket.close(ignored);
        } else {
            auto session = std::make_shared<metrics_session>(std::move(socket), shared_from_this());
            sessions.push_back(session);
            ++begun;
            session->start();
        }
    } else {
        LOG_STMT(Error, "") << "metrics_server|" << kv("err", ec.value()) << kv("msg", ec.message());
        // Accepting again at once could fail the same way in a tight loop, for instance when the
        // process is out of file descriptors. on_pause_end() resumes after 500 ms.
        pauseTimer.expires_after(acceptPause.next());
        pauseTimer.async_wait(std::bind(&metrics_server::on_pause_end, shared_from_this(),
                                        std::placeholders::_1));
        return;
    }
    do_accept();
}

void metrics_server::on_pause_end(const error_code& ec) {
    if (ec || !acceptor.is_open()) return;
    do_accept();
}

bool metrics_server::makeRoom() {
    sessions.erase(std::remove_if(sessions.begin(), sessions.end(),
                                  [](const std::weak_ptr<metrics_session>& w) {
                                      // A closed session can still be locked while its last
                                      // handler is queued, so closed() is tested as well;
                                      // otherwise it would take up a place.
                                      const std::shared_ptr<metrics_session> s = w.lock();
                                      return !s || s->closed();
                                  }),
                   sessions.end());
    if (sessions.size() < lim.max_sessions) return true;
    // Clients that reconnect as soon as they are dropped would otherwise drop the
    // newcomer, now the oldest, before its request is in.
    const auto waitedLongEnough = std::chrono::steady_clock::now() - lim.drop_after;
    for (auto it = sessions.begin(); it != sessions.end(); ++it) {
        const std::shared_ptr<metrics_session> s = it->lock();
        if (s && s->awaitingRequest() && s->startedAt() <= waitedLongEnough) {
            // Its read ends as aborted, and the session goes with it.
            s->close();
            sessions.erase(it);
            return true;
        }
    }
    return false;
}
