#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "dev_gate_options.h"
#include "far_end_tunnel.h"
#include "gate_frame_link.h"

// The development gate's side of the client links: answers LoginRequest,
// StartConnRequest and LogoutRequest, sends the listen orders configured for each
// user after a login, plays the far end of every granted tunnel through the relay to
// its target, and sends the notices the operator asks for. Every event is reported
// as one printable line; passwords, digests and connection flags never appear in it.
//
// Authorisation: a StartConnRequest is granted only for a target that the gate itself
// has ordered that user to map (configured maps and openMapping(), less
// closeMapping()), so that a logged-in client cannot use the gate to reach arbitrary
// hosts.
//
// Threading: every member runs on the gate's one I/O thread, the thread of io.
class dev_gate_protocol {
public:
    // How StartConnRequests of logged-in clients are answered.
    enum class startconn_mode {
        grant,     // a fresh flag, and the gate plays the far end
        refuse,    // a refusal with the operator's code
        empty,     // success with an empty flag
        silent,    // no answer at all
        external,  // the flags PREFIX0, PREFIX1, ... in turn, and no far end (someone
                   // else plays it and may outlive this gate)
    };
    // One printable line per event.
    typedef std::function<void(const std::string& line)> EventFunc;

    // opts is kept by reference and outlives this object, and so does io.
    dev_gate_protocol(boost::asio::io_context& io, const dev_gate_options& opts, EventFunc events);

    dev_gate_protocol(const dev_gate_protocol&) = delete;
    dev_gate_protocol& operator=(const dev_gate_protocol&) = delete;

    // Serves a client link on an accepted socket, over TLS when tls is set.
    void accept(boost::asio::ip::tcp::socket socket,
                const std::shared_ptr<boost::asio::ssl::context>& tls);
    // Closes every link and every tunnel, giving why.
    void closeAll(const std::string& why);

    // The operator's requests. Those that go to a user's links return false, sending
    // nothing, when the user has none.
    bool pushMessage(const std::string& user, const std::string& text);
    bool noticeLogout(const std::string& user, const std::string& description);
    // A listen order (opttype 1) that also allows tunnels to localip:localport.
    bool openMapping(const std::string& user, unsigned publicport, const std::string& localip,
                     unsigned localport);
    // A listen order with opttype 0 that withdraws what the mapping allowed.
    bool closeMapping(const std::string& user, unsigned publicport);
    // A NoticeClientListenRequest as given (no target when localip is empty); allows
    // nothing.
    bool sendListenOrder(const std::string& user, uint32_t opttype, uint32_t publicport,
                         const std::string& localip, uint32_t localport);
    // Closes every client link, as if the network had dropped them.
    void dropLinks();
    // Answers the user's logins with retsult code from now on; 0 lets them in again.
    void refuseLogins(const std::string& user, uint32_t code);
    // How to answer StartConnRequests from now on; code is the retsult of refuse,
    // prefix the flags' start for external (which counts again from 0).
    void answerStartConn(startconn_mode mode, uint32_t code, const std::string& prefix);
    // Each StartConnRequest from now on is answered (as the mode says) only delay after
    // it came, as a gate far away would; 0: at once.
    void delayStartConn(std::chrono::milliseconds delay);

private:
    // The target of a mapping as the StartConnRequest names it.
    typedef std::pair<std::string, unsigned> target_key;

    void on_frame(const gate_frame_link::Ptr& link, const _MsgHeader& header,
                  const std::string& body);
    void on_link_closed(const gate_frame_link::Ptr& link, const std::string& why);

    void handleLogin(const gate_frame_link::Ptr& link, uint32_t seq, const std::string& body);
    void handleStartConn(const gate_frame_link::Ptr& link, uint32_t seq, const std::string& body);
    void answerStartConnNow(const gate_frame_link::Ptr& link, uint32_t seq,
                            const std::string& body);
    void handleLogout(const gate_frame_link::Ptr& link, uint32_t seq, const std::string& body);
    void refuseStartConn(const gate_frame_link::Ptr& link, uint32_t seq, const std::string& transid,
                         uint32_t code, const std::string& why);

    // Links logged in as name.
    std::vector<gate_frame_link::Ptr> linksOf(const std::string& name) const;
    std::string nextTransId();
    static std::string newFlag();
    void emit(const std::string& line);

    boost::asio::io_context& io;
    const dev_gate_options& opts;
    EventFunc events;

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
    std::chrono::milliseconds startConnDelay{0};
    // The delayed answers' timers, cancelled by closeAll.
    std::list<std::weak_ptr<boost::asio::steady_timer>> delayed;
};
