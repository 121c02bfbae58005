#include "control_server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <boost/asio/post.hpp>

#include "control_session.h"
#include "loghelper.h"
#include "util.h"

using boost::system::error_code;
using loghelper::kv;
namespace asio = boost::asio;
using asio::local::stream_protocol;

control_server::control_server(answer_source answer_, const limits& lim_)
    : answer(std::move(answer_)), lim(lim_), work(asio::make_work_guard(io)), acceptor(io) {}

control_server::control_server(answer_source answer_)
    : control_server(std::move(answer_), limits()) {}

control_server::~control_server() {
    // The owner calls stop(); the last reference then goes on its thread, after the
    // join. A server never stopped still has its thread to end.
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
        return;
    }
    work.reset();
    io.stop();
    thread.join();
}

std::string control_server::socketPathFor(const std::string& pidPath) {
    // systemd may list several directories, separated by colons: ours is the first.
    const char* runtime = std::getenv("RUNTIME_DIRECTORY");
    if (runtime != nullptr && *runtime != '\0') {
        std::string dir(runtime);
        dir = dir.substr(0, dir.find(':'));
        return dir + "/client.sock";
    }
    return pidPath + "/pid_client/client.sock";
}

std::vector<std::string> control_server::candidatePaths(const std::string& pidPath) {
    std::vector<std::string> paths{socketPathFor(pidPath), pidPath + "/client.sock"};
    if (paths[0] == paths[1]) paths.pop_back();
    return paths;
}

bool control_server::start(const std::string& path, std::string& error) {
    // A socket file left by an instance that died cannot be bound over; one that
    // still answers is another instance's, and anything that is not a socket is not
    // ours to remove.
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            error = "exists and is not a socket";
            return false;
        }
        // Without blocking: a full backlog (EAGAIN) is an instance that runs too.
        stream_protocol::socket probe(io);
        error_code busy;
        probe.open(stream_protocol(), busy);
        if (!busy) probe.non_blocking(true, busy);
        if (!busy) probe.connect(stream_protocol::endpoint(path), busy);
        if (!busy || busy == asio::error::would_block || busy == asio::error::try_again) {
            error = "another instance answers there";
            return false;
        }
        ::unlink(path.c_str());
    }
    // The folder beside the pid file exists under the daemon; in the foreground it
    // may not yet, and is made private, as daemon control makes the pid folder.
    const std::string::size_type slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) util::MakeFolders(path.substr(0, slash), 0700);

    error_code ec;
    acceptor.open(stream_protocol(), ec);
    // The mode is set before anyone can connect: bound under a umask that leaves
    // only the owner, then widened to the group.
    if (!ec) {
        const mode_t old = ::umask(0177);
        acceptor.bind(stream_protocol::endpoint(path), ec);
        ::umask(old);
    }
    if (!ec && ::chmod(path.c_str(), 0660) != 0) ec = error_code(errno, boost::system::system_category());
    if (!ec) acceptor.listen(static_cast<int>(lim.max_sessions) * 2, ec);
    if (ec) {
        error = ec.message();
        error_code ignored;
        if (acceptor.is_open()) {
            acceptor.close(ignored);
            ::unlink(path.c_str());
        }
        return false;
    }
    socketPath = path;
    do_accept();
    thread = std::thread([this] { io.run(); });
    return true;
}

void control_server::stop() {
    if (!thread.joinable()) return;
    asio::post(io, std::bind(&control_server::do_stop, shared_from_this()));
    work.reset();
    thread.join();
    ::unlink(socketPath.c_str());
}

void control_server::do_stop() {
    error_code ignored;
    acceptor.close(ignored);
    for (const std::weak_ptr<control_session>& w : sessions) {
        if (std::shared_ptr<control_session> s = w.lock()) s->close();
    }
    sessions.clear();
}

void control_server::do_accept() {
    acceptor.async_accept(std::bind(&control_server::on_accept, shared_from_this(),
                                    std::placeholders::_1, std::placeholders::_2));
}

bool control_server::peerAllowed(stream_protocol::socket& socket) {
    struct ucred cred;
    socklen_t len = sizeof(cred);
    std::memset(&cred, 0, sizeof(cred));
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        return false;
    }
    return cred.uid == 0 || cred.uid == ::geteuid();
}

void control_server::on_accept(const error_code& ec, stream_protocol::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
        // Out of descriptors, typically: the next try comes with the next accept,
        // which a status request can wait for.
        LOG_STMT(Warn, "") << "control_server|" << kv("err", ec.value()) << kv("msg", ec.message());
        do_accept();
        return;
    }
    sessions.erase(std::remove_if(sessions.begin(), sessions.end(),
                                  [](const std::weak_ptr<control_session>& w) {
                                      const std::shared_ptr<control_session> s = w.lock();
                                      return !s || s->closed();
                                  }),
                   sessions.end());
    error_code ignored;
    if (!peerAllowed(socket)) {
        LOG_STMT(Warn, "") << "control_server|" << kv("msg", "peer of another user refused");
        socket.close(ignored);
    } else {
        // Full: the oldest goes. Each is bounded by its deadline anyway, so peers that
        // keep connecting delay a real request by no more than their own number.
        if (sessions.size() >= lim.max_sessions) {
            if (std::shared_ptr<control_session> oldest = sessions.front().lock()) oldest->close();
            sessions.erase(sessions.begin());
        }
        auto session = std::make_shared<control_session>(std::move(socket), shared_from_this());
        sessions.push_back(session);
        session->start();
    }
    do_accept();
}
