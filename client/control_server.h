#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/error_code.hpp>

class control_session;

// The local control socket that `client status` and `client drain` ask: a Unix
// socket (never TCP), mode 0660, on which only root and this process's own user are
// answered (SO_PEERCRED); every other peer is closed at once.
//
//   client status --connect--> control_server --accept--> control_session
//                                    |                     one request frame in,
//                                    +-- answer() <------- one answer frame out
//
// A peer cannot hold the worker up: the request must arrive whole within
// request_timeout (garbage that cannot be a request ends it sooner), the answer has
// write_timeout to leave, and at most max_sessions exchanges run at once (a newcomer
// beyond them takes the place of the oldest). The answer is made on this server's own thread, never on a
// tunnel's.
//
// Threading: start() and stop() run on the owner's thread; everything else on the
// server's one thread, which runs `io` alone: the acceptor and `sessions` are
// touched there only. answer() is called there.
class control_server : public std::enable_shared_from_this<control_server> {
public:
    struct limits {
        std::chrono::milliseconds request_timeout{2000};
        std::chrono::milliseconds write_timeout{5000};
        std::size_t max_sessions = 8;
        std::size_t max_request = 256;
    };
    // The answer to one request's payload.
    typedef std::function<std::string(const std::string&)> answer_source;

    control_server(answer_source answer, const limits& lim);
    explicit control_server(answer_source answer);
    ~control_server();

    control_server(const control_server&) = delete;
    control_server& operator=(const control_server&) = delete;

    // Listens on path (a stale socket file there is replaced) and starts the thread;
    // false, with the reason in error, when it cannot.
    bool start(const std::string& path, std::string& error);
    // Closes the socket and every exchange, joins the thread and removes the file.
    void stop();

    const std::string& path() const { return socketPath; }

    // Where the socket of an instance with this pid directory lives: in the service
    // manager's runtime directory when it gave one ($RUNTIME_DIRECTORY), else beside
    // the pid file (<pid_path>/pid_client/client.sock).
    static std::string socketPathFor(const std::string& pidPath);
    // Where `client status` looks, in order, when no --socket is given: the path
    // above, and <pid_path>/client.sock (the unit's runtime directory when pid_path
    // names it, as the packaged configuration does).
    static std::vector<std::string> candidatePaths(const std::string& pidPath);

private:
    friend class control_session;

    void do_accept();
    void on_accept(const boost::system::error_code& ec,
                   boost::asio::local::stream_protocol::socket socket);
    void do_stop();
    // Whether the peer is root or this process's own user.
    static bool peerAllowed(boost::asio::local::stream_protocol::socket& socket);

    const answer_source answer;
    const limits lim;
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    boost::asio::local::stream_protocol::acceptor acceptor;
    std::vector<std::weak_ptr<control_session>> sessions;
    std::string socketPath;
    std::thread thread;
};
