#include "dev_gate_protocol.h"

#include <ctime>
#include <random>
#include <utility>

#include "dev_text.h"
#include "net/endpoint_text.h"
#include "gatemessage.pb.h"
#include "log/loghelper.h"
#include "process/util.h"

namespace asio = boost::asio;

namespace {

// The gate protocol's command ids, written down here from the protocol table rather
// than shared with the client, so that a wrong id on either side shows in tests.
const uint32_t kHeartbeat = 0;
const uint32_t kLogin = 185398537;
const uint32_t kLogout = 228784602;
const uint32_t kStartConn = 312046722;
const uint32_t kPushMessage = 380950021;
const uint32_t kNoticeLogout = 420797022;
const uint32_t kNoticeClientListen = 635103678;

const uint32_t kClientType = 2;
// Travels in the result field of the frame header. The login and start-connection codes below go
// into retsult in the message body instead, under a header result of 0.
const uint8_t kUnknownCommand = 8;

// retsult values of this gate.
const uint32_t kLoginBadClientType = 2;
const uint32_t kLoginWrongCredentials = 3;
const uint32_t kStartConnNotLoggedIn = 2;
const uint32_t kStartConnNotMapped = 4;
const uint32_t kStartConnBadRelay = 5;

// What one client link may leave unread of our frames before the gate gives up on it.
const std::size_t kMaxQueuedBytes = 1 << 20;

// Holds 62 characters; newFlag() draws indices 0 to 61, so the string and that range must change
// together.
const char* const kFlagAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

}  // namespace

dev_gate_protocol::dev_gate_protocol(asio::io_context& io_, const dev_gate_options& opts_,
                                     EventFunc events_)
    : io(io_),
      opts(opts_),
      events(std::move(events_)),
      nextLinkId(1),
      transCounter(0),
      mode(startconn_mode::grant),
      refuseCode(0),
      externalCount(0) {}

// ---- links ---------------------------------------------------------------------

void dev_gate_protocol::accept(asio::ip::tcp::socket socket,
                               const std::shared_ptr<asio::ssl::context>& tls) {
    auto link = std::make_shared<gate_frame_link>(
        std::move(socket), nextLinkId++,
        [this](const gate_frame_link::Ptr& l, const _MsgHeader& h, const std::string& body) {
            on_frame(l, h, body);
        },
        [this](const gate_frame_link::Ptr& l, const std::string& why) { on_link_closed(l, why); },
        kMaxQueuedBytes, tls);
    // Registered before start(), so that the link is already in the map when its first frame or
    // its end is reported.
    links[link->id()] = link;
    emit("link accepted id=" + std::to_string(link->id()) + " peer=" + link->peer());
    link->start();
}

void dev_gate_protocol::on_link_closed(const gate_frame_link::Ptr& link, const std::string& why) {
    // Only the link goes: tunnels it was granted keep running, and mappedTargets, keyed by user
    // name, outlives it. link is still read after the erase, so the caller must hold its own
    // reference.
    links.erase(link->id());
    emit("link closed id=" + std::to_string(link->id()) + " why=" + why);
}

void dev_gate_protocol::on_frame(const gate_frame_link::Ptr& link, const _MsgHeader& header,
                                 const std::string& body) {
    const uint32_t cmd = HeaderCommand(header);
    if (cmd == kHeartbeat) return;  // keeps the link busy; never answered
    // The gate sends its requests without waiting for an answer, so a response is reported and
    // changes no state.
    if (HeaderIsResponse(header)) {
        emit("response ignored link=" + std::to_string(link->id()) + " cmd=" + std::to_string(cmd) +
             " seq=" + std::to_string(header.seqNo) + " result=" + std::to_string(header.result));
        return;
    }
    switch (cmd) {
        case kLogin:
            handleLogin(link, header.seqNo, body);
            return;
        case kStartConn:
            handleStartConn(link, header.seqNo, body);
            return;
        case kLogout:
            handleLogout(link, header.seqNo, body);
            return;
        default:
            emit("unknown request link=" + std::to_string(link->id()) +
                 " cmd=" + std::to_string(cmd) + " seq=" + std::to_string(header.seqNo) +
                 " answered result=8");
            link->sendResponse(cmd, header.seqNo, nullptr, kUnknownCommand);
            return;
    }
}

// ---- requests from the client ------------------------------------------------

void dev_gate_protocol::handleLogin(const gate_frame_link::Ptr& link, uint32_t seq,
                                    const std::string& body) {
    GateMessage::LoginRequest req;
    if (!req.ParsePartialFromString(body)) {
        link->close("LoginRequest does not parse");
        return;
    }
    const std::string name = req.username();
    const std::string shown = dev_text::printable(name);
    GateMessage::LoginResponse resp;
    resp.set_myip(link->peerIp());
    resp.set_balance(0);
    const auto u = opts.users.find(name);
    const auto refused = refusedUsers.find(name);
    uint32_t code = 0;
    if (!req.has_clienttype() || req.clienttype() != kClientType) {
        code = kLoginBadClientType;
        resp.set_description("unsupported client type");
    } else if (refused != refusedUsers.end()) {
        code = refused->second;
        resp.set_description("login refused by the gate");
    } else if (u == opts.users.end() || !req.has_password() ||
               req.password() != u->second.password_md5) {
        code = kLoginWrongCredentials;
        resp.set_description("username or password is wrong");
    }
    resp.set_retsult(code);
    if (code != 0) {
        link->setUser("");  // a refused login ends whatever login the link had
        link->sendResponse(kLogin, seq, &resp, 0);
        emit("login refused user=" + shown + " code=" + std::to_string(code));
        return;
    }
    resp.set_description("welcome");
    resp.set_relayip(opts.relay_name.empty() ? opts.relay_ip : opts.relay_name);
    resp.set_relayport(opts.relay_port);
    link->setUser(name);
    link->sendResponse(kLogin, seq, &resp, 0);
    emit("login ok user=" + shown + " link=" + std::to_string(link->id()));
    for (const dev_gate_options::mapping& m : u->second.maps) {
        mappedTargets[name][m.publicport] = target_key(m.localip, m.localport);
        sendListenOrder(name, 1, m.publicport, m.localip, m.localport);
    }
}

void dev_gate_protocol::handleStartConn(const gate_frame_link::Ptr& link, uint32_t seq,
                                        const std::string& body) {
    if (startConnDelay.count() == 0) {
        answerStartConnNow(link, seq, body);
        return;
    }
    auto timer = std::make_shared<asio::steady_timer>(io, startConnDelay);
    delayed.remove_if([](const std::weak_ptr<asio::steady_timer>& w) { return w.expired(); });
    delayed.push_back(timer);
    timer->async_wait([this, timer, link, seq, body](const boost::system::error_code& ec) {
        if (ec) return;
        // Said before the answer goes out, so that nothing the answer sets off can be
        // seen before this line.
        emit("startconn answering seq=" + std::to_string(seq));
        answerStartConnNow(link, seq, body);
    });
}

void dev_gate_protocol::answerStartConnNow(const gate_frame_link::Ptr& link, uint32_t seq,
                                           const std::string& body) {
    GateMessage::StartConnRequest req;
    if (!req.ParsePartialFromString(body)) {
        link->close("StartConnRequest does not parse");
        return;
    }
    const std::string transid = dev_text::printable(req.transid());
    const std::string& name = link->user();
    if (name.empty()) {
        refuseStartConn(link, seq, transid, kStartConnNotLoggedIn, "not logged in");
        return;
    }
    if (mode == startconn_mode::silent) {
        emit("startconn silent transid=" + transid);
        return;
    }
    if (mode == startconn_mode::refuse) {
        refuseStartConn(link, seq, transid, refuseCode, "refused by the gate");
        return;
    }
    const target_key wanted(req.localip(), req.localport());
    bool mapped = false;
    const auto targets = mappedTargets.find(name);
    if (targets != mappedTargets.end()) {
        for (const auto& t : targets->second) mapped = mapped || t.second == wanted;
    }
    asio::ip::tcp::endpoint target;
    asio::ip::tcp::endpoint relay;
    std::string error;
    if (!mapped || !endpoint_text::fromParts(req.localip(), req.localport(), target, error)) {
        refuseStartConn(link, seq, transid, kStartConnNotMapped,
                        "target not mapped for this user: " + dev_text::printable(req.localip()) +
                            ":" + std::to_string(req.localport()));
        return;
    }
    // The name the gate gave leads to its numeric relay address.
    const std::string relayIp = !opts.relay_name.empty() && req.relayip() == opts.relay_name
                                    ? opts.relay_ip
                                    : req.relayip();
    if (!endpoint_text::fromParts(relayIp, req.relayport(), relay, error) || req.relayport() == 0) {
        refuseStartConn(link, seq, transid, kStartConnBadRelay,
                        "bad relay address " + dev_text::printable(req.relayip()) + ":" +
                            std::to_string(req.relayport()));
        return;
    }
    GateMessage::StartConnResponse resp;
    resp.set_retsult(0);
    if (mode == startconn_mode::empty) {
        resp.set_connflag("");
        link->sendResponse(kStartConn, seq, &resp, 0);
        emit("startconn empty transid=" + transid);
        return;
    }
    if (mode == startconn_mode::external) {
        // Someone else plays the far end: the flag is one it can work out.
        const unsigned n = externalCount++;
        resp.set_connflag(externalPrefix + std::to_string(n));
        link->sendResponse(kStartConn, seq, &resp, 0);
        emit("startconn external transid=" + transid + " target=" + endpoint_text::format(target) +
             " n=" + std::to_string(n) + " flag=" + loghelper::masked);
        return;
    }
    const std::string flag = newFlag();
    resp.set_connflag(flag);
    link->sendResponse(kStartConn, seq, &resp, 0);
    emit("startconn granted transid=" + transid + " target=" + endpoint_text::format(target) +
         " flag=" + loghelper::masked);
    auto tunnel = std::make_shared<far_end_tunnel>(io, transid, flag, relay, target,
                                                   opts.tunnel_setup_timeout,
                                                   [this](const std::string& line) { emit(line); });
    tunnels.remove_if([](const std::weak_ptr<far_end_tunnel>& w) { return w.expired(); });
    tunnels.push_back(tunnel);
    tunnel->start();
}

void dev_gate_protocol::refuseStartConn(const gate_frame_link::Ptr& link, uint32_t seq,
                                        const std::string& transid, uint32_t code,
                                        const std::string& why) {
    GateMessage::StartConnResponse resp;
    resp.set_retsult(code);
    // The same text goes to the client and into the event line, so callers must pass why and
    // transid in printable form.
    resp.set_description(why);
    link->sendResponse(kStartConn, seq, &resp, 0);
    emit("startconn refused transid=" + transid + " code=" + std::to_string(code) + " why=" + why);
}

void dev_gate_protocol::handleLogout(const gate_frame_link::Ptr& link, uint32_t seq,
                                     const std::string& body) {
    GateMessage::LogoutRequest req;
    if (!req.ParsePartialFromString(body)) {
        link->close("LogoutRequest does not parse");
        return;
    }
    GateMessage::LogoutResponse resp;
    resp.set_retsult(0);
    resp.set_description("bye");
    // Reported before setUser() clears the name it prints. The link stays open and may log in
    // again.
    emit("logout user=" + dev_text::printable(link->user()));
    link->setUser("");
    link->sendResponse(kLogout, seq, &resp, 0);
}

void dev_gate_protocol::closeAll(const std::string& why) {
    const std::map<int, gate_frame_link::Ptr> open = links;
    for (const auto& l : open) l.second->end(why);
    links.clear();
    for (auto& w : tunnels) {
        if (auto t = w.lock()) t->stop(why);
    }
    tunnels.clear();
    for (auto& w : delayed) {
        if (auto t = w.lock()) t->cancel();
    }
    delayed.clear();
}

// ---- requests from the operator ----------------------------------------------

bool dev_gate_protocol::pushMessage(const std::string& user, const std::string& text) {
    const std::vector<gate_frame_link::Ptr> to = linksOf(user);
    if (to.empty()) return false;
    GateMessage::PushMessageRequest msg;
    msg.set_message(text);
    msg.set_username(user);
    msg.set_transid(nextTransId());
    // All the user's links get the same message under one transid. The vector holds its own
    // references, so a link that closes while being sent to cannot upset the loop.
    for (const auto& link : to) link->sendRequest(kPushMessage, msg);
    return true;
}

bool dev_gate_protocol::noticeLogout(const std::string& user, const std::string& description) {
    const std::vector<gate_frame_link::Ptr> to = linksOf(user);
    if (to.empty()) return false;
    GateMessage::NoticeLogoutRequest msg;
    msg.set_description(description);
    msg.set_transid(nextTransId());
    // Only notifies: the links keep their user until the client logs out, logs in anew or
    // disconnects.
    for (const auto& link : to) link->sendRequest(kNoticeLogout, msg);
    return true;
}

bool dev_gate_protocol::openMapping(const std::string& user, unsigned publicport,
                                    const std::string& localip, unsigned localport) {
    // The order goes first, so that a user without a link gains no target. Opening a public port
    // again replaces its target.
    if (!sendListenOrder(user, 1, publicport, localip, localport)) return false;
    mappedTargets[user][publicport] = target_key(localip, localport);
    return true;
}

bool dev_gate_protocol::closeMapping(const std::string& user, unsigned publicport) {
    if (!sendListenOrder(user, 0, publicport, "", 0)) return false;
    mappedTargets[user].erase(publicport);
    return true;
}

bool dev_gate_protocol::sendListenOrder(const std::string& name, uint32_t opttype,
                                        uint32_t publicport, const std::string& localip,
                                        uint32_t localport) {
    const std::vector<gate_frame_link::Ptr> to = linksOf(name);
    if (to.empty()) return false;
    GateMessage::NoticeClientListenRequest msg;
    msg.set_transid(nextTransId());
    msg.set_username(name);
    msg.set_publicport(publicport);
    msg.set_opttype(opttype);
    // An empty address means an order without a target, as closeMapping() sends; the local fields
    // are then left unset and the event line omits them.
    if (!localip.empty()) {
        msg.set_localip(localip);
        msg.set_localport(localport);
    }
    for (const auto& link : to) link->sendRequest(kNoticeClientListen, msg);
    std::string line = "order sent user=" + dev_text::printable(name) +
                       " opttype=" + std::to_string(opttype) +
                       " publicport=" + std::to_string(publicport);
    if (!localip.empty()) line += " target=" + localip + ":" + std::to_string(localport);
    emit(line);
    return true;
}

void dev_gate_protocol::dropLinks() {
    // Copied for the same reason as in closeAll(), but tunnels are left running here.
    const std::map<int, gate_frame_link::Ptr> open = links;
    for (const auto& l : open) l.second->close("dropped by command");
}

void dev_gate_protocol::refuseLogins(const std::string& user, uint32_t code) {
    // Zero has to remove the entry instead of being stored, because handleLogin() would take a
    // code of 0 for success and skip the password check.
    if (code == 0) {
        refusedUsers.erase(user);
    } else {
        refusedUsers[user] = code;
    }
}

void dev_gate_protocol::answerStartConn(startconn_mode mode_, uint32_t code,
                                        const std::string& prefix) {
    mode = mode_;
    // The code and the prefix change only with the mode that uses them. The new mode applies to
    // every user's requests from now on, until the next call.
    if (mode == startconn_mode::refuse) refuseCode = code;
    if (mode == startconn_mode::external) {
        externalPrefix = prefix;
        externalCount = 0;
    }
}

void dev_gate_protocol::delayStartConn(std::chrono::milliseconds delay) { startConnDelay = delay; }

// ---- helpers -------------------------------------------------------------------

std::vector<gate_frame_link::Ptr> dev_gate_protocol::linksOf(const std::string& name) const {
    std::vector<gate_frame_link::Ptr> found;
    for (const auto& l : links) {
        // A link that is not logged in has an empty user, so without the first test an empty name
        // would match all of those.
        if (!name.empty() && l.second->user() == name) found.push_back(l.second);
    }
    return found;
}

std::string dev_gate_protocol::nextTransId() {
    // The shape of the client's own ids, with kind 2 marking ids made by the gate.
    const unsigned n = ++transCounter;
    // The low 12 bits of n become the top 12 bits of a 32-bit value: 1 gives 0x00100000 and 4095
    // gives 0xFFF00000. At 4096 this part wraps to 0, while the last argument still carries the
    // whole count.
    return util::GenTransID(2, static_cast<long>(std::time(nullptr)), (n & 0xFFFu) << 20,
                            static_cast<int>(n));
}

std::string dev_gate_protocol::newFlag() {
    // A flag grants a tunnel: draw it from the system's random source.
    static thread_local std::random_device source;
    // Both bounds are inclusive, which matches the 62 characters of the alphabet.
    std::uniform_int_distribution<int> pick(0, 61);
    std::string flag;
    // 64 random characters, "==", 9 more and "==" again make 64 + 2 + 9 + 2 = 77.
    flag.reserve(77);
    for (int i = 0; i < 64; ++i) flag.push_back(kFlagAlphabet[pick(source)]);
    flag += "==";
    for (int i = 0; i < 9; ++i) flag.push_back(kFlagAlphabet[pick(source)]);
    flag += "==";
    return flag;
}

void dev_gate_protocol::emit(const std::string& line) {
    if (events) events(line);
}
