#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "dev_listener.h"
#include "far_end_tunnel.h"
#include "gate_frame_link.h"

// The development gate server: answers the client's login and StartConnRequest calls,
// sends the listen orders configured for each user after a login, plays the far end
// of every granted tunnel through the relay to its target, and sends notices on
// operator commands (execute()). Every event is reported as one printable line;
// passwords, digests and connection flags never appear in it.
//
// A StartConnRequest is granted only for a target that the gate itself has ordered
// that user to map (configured maps and `listen` commands, less `unlisten`), so that
// a logged-in client cannot use the gate to reach arbitrary hosts.
//
// Threading: one I/O thread of its own runs the listener, every link, every tunnel
// and every command; all state below `thread` in the member list is touched only on
// it. start() and stop() are called from one controlling thread; execute() from any
// thread except the I/O thread (runningMutex orders it against stop()). The event
// function runs on the I/O thread.
class dev_gate {
public:
    // One listen order sent after each login: open publicport on the client and carry
    // its connections to localip:localport.
    struct mapping {
        unsigned publicport = 0;
        std::string localip;
        unsigned localport = 0;
    };
    struct user {
        std::string password_md5;  // 32 lowercase hex characters
        std::vector<mapping> maps;  // in the order map1, map2, ...
    };
    struct options {
        std::string listen_ip = "127.0.0.1";
        unsigned short listen_port = 7777;  // 0: an ephemeral port
        std::string relay_ip = "127.0.0.1";  // sent in every LoginResponse
        unsigned relay_port = 7000;
        std::map<std::string, user> users;
        // Relay connect, the relay's answer and the target connect of one tunnel.
        std::chrono::milliseconds tunnel_setup_timeout{30000};
        // TLS on the client links when a certificate is given (PEM chain and key).
        std::string tls_cert_file;
        std::string tls_key_file;
        // With TLS: demand a client certificate signed by this CA (mutual TLS).
        std::string tls_client_ca_file;
    };
    // One printable line per event.
    typedef std::function<void(const std::string& line)> EventFunc;

    // Reads [gate] and the [user.NAME] sections over the defaults in opts. False, with
    // a reason, when the file cannot be read or a value is invalid.
    static bool loadOptions(const std::string& path, options& opts, std::string& error);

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

    // Runs one operator command on the I/O thread and returns its acknowledgement
    // ("ok push", "error ..."); an empty line returns an empty string. Commands:
    //   push USER TEXT...   logout USER DESCRIPTION...
    //   listen USER PUBLICPORT LOCALIP LOCALPORT   unlisten USER PUBLICPORT
    //   order USER OPTTYPE PUBLICPORT   drop   refuse USER CODE
    //   startconn grant|refuse CODE|empty|silent|external PREFIX
    // (external: grant the flags PREFIX0, PREFIX1, ... in turn and play no far end, so
    // that a test can play it and outlive this gate)
    std::string execute(const std::string& line);

private:
    enum class startconn_mode { grant, refuse, empty, silent, external };
    // The target of a mapping as the StartConnRequest names it.
    typedef std::pair<std::string, unsigned> target_key;

    void on_accept(boost::asio::ip::tcp::socket socket);
    void on_frame(const gate_frame_link::Ptr& link, const _MsgHeader& header, const std::string& body);
    void on_link_closed(const gate_frame_link::Ptr& link, const std::string& why);
    void closeAll();

    void handleLogin(const gate_frame_link::Ptr& link, uint32_t seq, const std::string& body);
    void handleStartConn(const gate_frame_link::Ptr& link, uint32_t seq, const std::string& body);
    void handleLogout(const gate_frame_link::Ptr& link, uint32_t seq, const std::string& body);
    void refuseStartConn(const gate_frame_link::Ptr& link, uint32_t seq, const std::string& transid,
                         uint32_t code, const std::string& why);

    std::string runCommand(const std::string& line);
    std::string cmdPush(const std::vector<std::string>& words, const std::string& line);
    std::string cmdLogout(const std::vector<std::string>& words, const std::string& line);
    std::string cmdListen(const std::vector<std::string>& words);
    std::string cmdUnlisten(const std::vector<std::string>& words);
    std::string cmdOrder(const std::vector<std::string>& words);
    std::string cmdDrop();
    std::string cmdRefuse(const std::vector<std::string>& words);
    std::string cmdStartconn(const std::vector<std::string>& words);

    // Links logged in as name.
    std::vector<gate_frame_link::Ptr> linksOf(const std::string& name) const;
    // A NoticeClientListenRequest to every link of name; false when it has none.
    bool sendListenOrder(const std::string& name, uint32_t opttype, uint32_t publicport,
                         const std::string& localip, uint32_t localport);
    std::string nextTransId();
    static std::string newFlag();
    void emit(const std::string& line);

    const options opts;
    EventFunc events;
    // The listener, links and tunnels hold sockets of this context, and their handlers
    // capture `this`: the thread is joined in stop() before any of it goes.
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    dev_listener listener;
    std::shared_ptr<boost::asio::ssl::context> tls;  // set in start(), null when plain
    // execute() posts only while running is set, and stop() clears it before it lets
    // the I/O thread run out of work: so every posted command runs and answers.
    std::mutex runningMutex;
    bool running;  // guarded by runningMutex
    std::thread thread;

    int nextLinkId;
    unsigned transCounter;
    std::map<int, gate_frame_link::Ptr> links;
    std::map<std::string, uint32_t> refusedUsers;  // user -> retsult of every login
    startconn_mode mode;
    uint32_t refuseCode;
    std::string externalPrefix;
    unsigned externalCount;
    // user -> publicport -> target: what that user's client may ask a tunnel to.
    std::map<std::string, std::map<unsigned, target_key>> mappedTargets;
    std::list<std::weak_ptr<far_end_tunnel>> tunnels;
};
