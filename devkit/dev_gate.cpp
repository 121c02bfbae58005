#include "dev_gate.h"

#include <cctype>
#include <ctime>
#include <future>
#include <random>
#include <sstream>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/property_tree/ptree.hpp>

#include "dev_text.h"
#include "endpoint_text.h"
#include "gatemessage.pb.h"
#include "loghelper.h"
#include "tls_server_context.h"
#include "util.h"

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
const uint8_t kUnknownCommand = 8;

// retsult values of this gate.
const uint32_t kLoginBadClientType = 2;
const uint32_t kLoginWrongCredentials = 3;
const uint32_t kStartConnNotLoggedIn = 2;
const uint32_t kStartConnNotMapped = 4;
const uint32_t kStartConnBadRelay = 5;

// What one client link may leave unread of our frames before the gate gives up on it.
const std::size_t kMaxQueuedBytes = 1 << 20;

const char* const kFlagAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::vector<std::string> splitWords(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    std::string w;
    while (in >> w) words.push_back(w);
    return words;
}

// The rest of line after its first n words, leading blanks removed.
std::string restAfterWords(const std::string& line, std::size_t n) {
    std::size_t pos = 0;
    for (std::size_t i = 0; i < n; ++i) {
        while (pos < line.size() && std::isspace(static_cast<unsigned char>(line[pos]))) ++pos;
        while (pos < line.size() && !std::isspace(static_cast<unsigned char>(line[pos]))) ++pos;
    }
    while (pos < line.size() && std::isspace(static_cast<unsigned char>(line[pos]))) ++pos;
    return line.substr(pos);
}

bool isMd5Text(const std::string& s) {
    if (s.size() != 32) return false;
    for (char c : s) {
        if (!std::isdigit(static_cast<unsigned char>(c)) && !(c >= 'a' && c <= 'f')) return false;
    }
    return true;
}

bool parseMapping(const std::string& text, dev_gate::mapping& m) {
    std::istringstream in(text);
    std::string pub, ip, port, extra;
    if (!(in >> pub >> ip >> port) || (in >> extra)) return false;
    long p = 0;
    long l = 0;
    boost::asio::ip::tcp::endpoint ep;
    std::string ignored;
    if (!dev_text::parseNumber(pub, 1, 65535, p) || !dev_text::parseNumber(port, 1, 65535, l) ||
        !endpoint_text::fromParts(ip, static_cast<unsigned>(l), ep, ignored)) {
        return false;
    }
    m.publicport = static_cast<unsigned>(p);
    m.localip = ip;
    m.localport = static_cast<unsigned>(l);
    return true;
}

bool loadUser(const std::string& name, const boost::property_tree::ptree& section,
              dev_gate::user& u, std::string& error) {
    std::map<long, dev_gate::mapping> byNumber;
    for (const auto& kv : section) {
        const std::string& key = kv.first;
        const std::string value = dev_text::iniText(section, key, "");
        long n = 0;
        if (key == "password_md5") {
            if (!isMd5Text(value)) {
                error = "[user." + name + "] password_md5 must be 32 lowercase hex characters";
                return false;
            }
            u.password_md5 = value;
        } else if (key.compare(0, 3, "map") == 0 &&
                   dev_text::parseNumber(key.substr(3), 1, 1000000, n)) {
            dev_gate::mapping m;
            if (!parseMapping(value, m)) {
                error = "[user." + name + "] " + key +
                        " must read PUBLICPORT LOCALIP LOCALPORT, got \"" + value + "\"";
                return false;
            }
            byNumber[n] = m;
        } else {
            error = "[user." + name + "] unknown key " + key;
            return false;
        }
    }
    if (u.password_md5.empty()) {
        error = "[user." + name + "] has no password_md5";
        return false;
    }
    for (const auto& m : byNumber) u.maps.push_back(m.second);
    return true;
}

}  // namespace

bool dev_gate::loadOptions(const std::string& path, options& opts, std::string& error) {
    boost::property_tree::ptree tree;
    if (!dev_text::readIni(path, tree, error)) return false;
    options loaded = opts;
    const auto gate = tree.find("gate");
    if (gate == tree.not_found()) {
        error = path + ": no [gate] section";
        return false;
    }
    const boost::property_tree::ptree& g = gate->second;
    loaded.listen_ip = dev_text::iniText(g, "listen_ip", opts.listen_ip);
    loaded.relay_ip = dev_text::iniText(g, "relay_ip", opts.relay_ip);
    long listenPort = 0;
    long relayPort = 0;
    if (!dev_text::iniNumber(g, "listen_port", 0, 65535, opts.listen_port, listenPort, error) ||
        !dev_text::iniNumber(g, "relay_port", 1, 65535, opts.relay_port, relayPort, error)) {
        error = path + ": " + error;
        return false;
    }
    loaded.listen_port = static_cast<unsigned short>(listenPort);
    if (!dev_text::iniTls(g, loaded.tls_cert_file, loaded.tls_key_file,
                          loaded.tls_client_ca_file, error)) {
        error = path + ": " + error;
        return false;
    }
    loaded.relay_port = static_cast<unsigned>(relayPort);
    boost::asio::ip::tcp::endpoint ep;
    if (!endpoint_text::fromParts(loaded.relay_ip, loaded.relay_port, ep, error)) {
        error = path + ": relay_ip: " + error;
        return false;
    }
    for (const auto& section : tree) {
        // Section names hold a "." and are compared as plain text, not as tree paths.
        const std::string& key = section.first;
        if (key.compare(0, 5, "user.") != 0) continue;
        const std::string name = key.substr(5);
        if (name.empty()) {
            error = path + ": [user.] has no user name";
            return false;
        }
        user u;
        if (!loadUser(name, section.second, u, error)) {
            error = path + ": " + error;
            return false;
        }
        loaded.users[name] = u;
    }
    opts = loaded;
    return true;
}

dev_gate::dev_gate(const options& opts_, EventFunc events_)
    : opts(opts_),
      events(std::move(events_)),
      work(asio::make_work_guard(io)),
      listener(io, [this](asio::ip::tcp::socket socket) { on_accept(std::move(socket)); },
               [this](const std::string& line) { emit(line); }),
      running(false),
      nextLinkId(1),
      transCounter(0),
      mode(startconn_mode::grant),
      refuseCode(0),
      externalCount(0) {}

dev_gate::~dev_gate() { stop(); }

bool dev_gate::start(std::string& error) {
    if (!opts.tls_cert_file.empty()) {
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
    if (!thread.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(runningMutex);
        running = false;
    }
    asio::post(io, [this] { closeAll(); });
    // With the listener and every socket closed, run() returns once the aborted
    // handlers have drained.
    work.reset();
    thread.join();
}

void dev_gate::closeAll() {
    listener.close();
    const std::map<int, gate_frame_link::Ptr> open = links;
    for (const auto& l : open) l.second->close("gate stopping");
    links.clear();
    for (auto& w : tunnels) {
        if (auto t = w.lock()) t->stop("gate stopping");
    }
    tunnels.clear();
}

std::string dev_gate::execute(const std::string& line) {
    auto result = std::make_shared<std::promise<std::string>>();
    std::future<std::string> answer = result->get_future();
    {
        std::lock_guard<std::mutex> lock(runningMutex);
        if (!running) return "error gate not running";
        asio::post(io, [this, line, result] { result->set_value(runCommand(line)); });
    }
    return answer.get();
}

// ---- links ---------------------------------------------------------------------

void dev_gate::on_accept(asio::ip::tcp::socket socket) {
    auto link = std::make_shared<gate_frame_link>(
        std::move(socket), nextLinkId++,
        [this](const gate_frame_link::Ptr& l, const _MsgHeader& h, const std::string& body) {
            on_frame(l, h, body);
        },
        [this](const gate_frame_link::Ptr& l, const std::string& why) { on_link_closed(l, why); },
        kMaxQueuedBytes, tls);
    links[link->id()] = link;
    emit("link accepted id=" + std::to_string(link->id()) + " peer=" + link->peer());
    link->start();
}

void dev_gate::on_link_closed(const gate_frame_link::Ptr& link, const std::string& why) {
    links.erase(link->id());
    emit("link closed id=" + std::to_string(link->id()) + " why=" + why);
}

void dev_gate::on_frame(const gate_frame_link::Ptr& link, const _MsgHeader& header,
                        const std::string& body) {
    const uint32_t cmd = HeaderCommand(header);
    if (cmd == kHeartbeat) return;  // keeps the link busy; never answered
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
            emit("unknown request link=" + std::to_string(link->id()) + " cmd=" +
                 std::to_string(cmd) + " seq=" + std::to_string(header.seqNo) + " answered result=8");
            link->sendResponse(cmd, header.seqNo, nullptr, kUnknownCommand);
            return;
    }
}

// ---- requests from the client ------------------------------------------------

void dev_gate::handleLogin(const gate_frame_link::Ptr& link, uint32_t seq, const std::string& body) {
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
    resp.set_relayip(opts.relay_ip);
    resp.set_relayport(opts.relay_port);
    link->setUser(name);
    link->sendResponse(kLogin, seq, &resp, 0);
    emit("login ok user=" + shown + " link=" + std::to_string(link->id()));
    for (const mapping& m : u->second.maps) {
        mappedTargets[name][m.publicport] = target_key(m.localip, m.localport);
        sendListenOrder(name, 1, m.publicport, m.localip, m.localport);
    }
}

void dev_gate::handleStartConn(const gate_frame_link::Ptr& link, uint32_t seq,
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
    if (!endpoint_text::fromParts(req.relayip(), req.relayport(), relay, error) ||
        req.relayport() == 0) {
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

void dev_gate::refuseStartConn(const gate_frame_link::Ptr& link, uint32_t seq,
                               const std::string& transid, uint32_t code, const std::string& why) {
    GateMessage::StartConnResponse resp;
    resp.set_retsult(code);
    resp.set_description(why);
    link->sendResponse(kStartConn, seq, &resp, 0);
    emit("startconn refused transid=" + transid + " code=" + std::to_string(code) + " why=" + why);
}

void dev_gate::handleLogout(const gate_frame_link::Ptr& link, uint32_t seq, const std::string& body) {
    GateMessage::LogoutRequest req;
    if (!req.ParsePartialFromString(body)) {
        link->close("LogoutRequest does not parse");
        return;
    }
    GateMessage::LogoutResponse resp;
    resp.set_retsult(0);
    resp.set_description("bye");
    emit("logout user=" + dev_text::printable(link->user()));
    link->setUser("");
    link->sendResponse(kLogout, seq, &resp, 0);
}

// ---- operator commands -------------------------------------------------------

std::string dev_gate::runCommand(const std::string& line) {
    const std::vector<std::string> words = splitWords(line);
    if (words.empty()) return "";
    const std::string& verb = words[0];
    if (verb == "push") return cmdPush(words, line);
    if (verb == "logout") return cmdLogout(words, line);
    if (verb == "listen") return cmdListen(words);
    if (verb == "unlisten") return cmdUnlisten(words);
    if (verb == "order") return cmdOrder(words);
    if (verb == "drop") return cmdDrop();
    if (verb == "refuse") return cmdRefuse(words);
    if (verb == "startconn") return cmdStartconn(words);
    return "error unknown command " + dev_text::printable(verb);
}

std::string dev_gate::cmdPush(const std::vector<std::string>& words, const std::string& line) {
    if (words.size() < 3) return "error usage: push USER TEXT...";
    const std::vector<gate_frame_link::Ptr> to = linksOf(words[1]);
    if (to.empty()) return "error no link for user " + words[1];
    GateMessage::PushMessageRequest msg;
    msg.set_message(restAfterWords(line, 2));
    msg.set_username(words[1]);
    msg.set_transid(nextTransId());
    for (const auto& link : to) link->sendRequest(kPushMessage, msg);
    return "ok push";
}

std::string dev_gate::cmdLogout(const std::vector<std::string>& words, const std::string& line) {
    if (words.size() < 3) return "error usage: logout USER DESCRIPTION...";
    const std::vector<gate_frame_link::Ptr> to = linksOf(words[1]);
    if (to.empty()) return "error no link for user " + words[1];
    GateMessage::NoticeLogoutRequest msg;
    msg.set_description(restAfterWords(line, 2));
    msg.set_transid(nextTransId());
    for (const auto& link : to) link->sendRequest(kNoticeLogout, msg);
    return "ok logout";
}

std::string dev_gate::cmdListen(const std::vector<std::string>& words) {
    long pub = 0;
    long port = 0;
    asio::ip::tcp::endpoint ep;
    std::string error;
    if (words.size() != 5 || !dev_text::parseNumber(words[2], 1, 65535, pub) ||
        !dev_text::parseNumber(words[4], 1, 65535, port) ||
        !endpoint_text::fromParts(words[3], static_cast<unsigned>(port), ep, error)) {
        return "error usage: listen USER PUBLICPORT LOCALIP LOCALPORT";
    }
    if (!sendListenOrder(words[1], 1, static_cast<uint32_t>(pub), words[3],
                         static_cast<uint32_t>(port))) {
        return "error no link for user " + words[1];
    }
    mappedTargets[words[1]][static_cast<unsigned>(pub)] =
        target_key(words[3], static_cast<unsigned>(port));
    return "ok listen";
}

std::string dev_gate::cmdUnlisten(const std::vector<std::string>& words) {
    long pub = 0;
    if (words.size() != 3 || !dev_text::parseNumber(words[2], 1, 65535, pub)) {
        return "error usage: unlisten USER PUBLICPORT";
    }
    if (!sendListenOrder(words[1], 0, static_cast<uint32_t>(pub), "", 0)) {
        return "error no link for user " + words[1];
    }
    mappedTargets[words[1]].erase(static_cast<unsigned>(pub));
    return "ok unlisten";
}

std::string dev_gate::cmdOrder(const std::vector<std::string>& words) {
    long opttype = 0;
    long pub = 0;
    if (words.size() != 4 || !dev_text::parseNumber(words[2], 0, 0xFFFFFFFFL, opttype) ||
        !dev_text::parseNumber(words[3], 0, 0xFFFFFFFFL, pub)) {
        return "error usage: order USER OPTTYPE PUBLICPORT";
    }
    if (!sendListenOrder(words[1], static_cast<uint32_t>(opttype), static_cast<uint32_t>(pub), "",
                         0)) {
        return "error no link for user " + words[1];
    }
    return "ok order";
}

std::string dev_gate::cmdDrop() {
    const std::map<int, gate_frame_link::Ptr> open = links;
    for (const auto& l : open) l.second->close("dropped by command");
    return "ok drop";
}

std::string dev_gate::cmdRefuse(const std::vector<std::string>& words) {
    long code = 0;
    if (words.size() != 3 || !dev_text::parseNumber(words[2], 0, 0xFFFFFFFFL, code)) {
        return "error usage: refuse USER CODE";
    }
    if (code == 0) {
        refusedUsers.erase(words[1]);
    } else {
        refusedUsers[words[1]] = static_cast<uint32_t>(code);
    }
    return "ok refuse";
}

std::string dev_gate::cmdStartconn(const std::vector<std::string>& words) {
    const std::string how = words.size() > 1 ? words[1] : "grant";
    long code = 0;
    if (how == "grant" && words.size() <= 2) {
        mode = startconn_mode::grant;
    } else if (how == "empty" && words.size() == 2) {
        mode = startconn_mode::empty;
    } else if (how == "silent" && words.size() == 2) {
        mode = startconn_mode::silent;
    } else if (how == "external" && words.size() == 3 && words[2].size() <= 60) {
        mode = startconn_mode::external;
        externalPrefix = words[2];
        externalCount = 0;
    } else if (how == "refuse" && words.size() == 3 &&
               dev_text::parseNumber(words[2], 1, 0xFFFFFFFFL, code)) {
        mode = startconn_mode::refuse;
        refuseCode = static_cast<uint32_t>(code);
    } else {
        return "error usage: startconn grant|refuse CODE|empty|silent|external PREFIX";
    }
    return "ok startconn";
}

// ---- helpers -------------------------------------------------------------------

std::vector<gate_frame_link::Ptr> dev_gate::linksOf(const std::string& name) const {
    std::vector<gate_frame_link::Ptr> found;
    for (const auto& l : links) {
        if (!name.empty() && l.second->user() == name) found.push_back(l.second);
    }
    return found;
}

bool dev_gate::sendListenOrder(const std::string& name, uint32_t opttype, uint32_t publicport,
                               const std::string& localip, uint32_t localport) {
    const std::vector<gate_frame_link::Ptr> to = linksOf(name);
    if (to.empty()) return false;
    GateMessage::NoticeClientListenRequest msg;
    msg.set_transid(nextTransId());
    msg.set_username(name);
    msg.set_publicport(publicport);
    msg.set_opttype(opttype);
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

std::string dev_gate::nextTransId() {
    // The shape of the client's own ids, with kind 2 marking ids made by the gate.
    const unsigned n = ++transCounter;
    return util::GenTransID(2, static_cast<long>(std::time(nullptr)), (n & 0xFFFu) << 20,
                            static_cast<int>(n));
}

std::string dev_gate::newFlag() {
    // A flag grants a tunnel: draw it from the system's random source.
    static thread_local std::random_device source;
    std::uniform_int_distribution<int> pick(0, 61);
    std::string flag;
    flag.reserve(77);
    for (int i = 0; i < 64; ++i) flag.push_back(kFlagAlphabet[pick(source)]);
    flag += "==";
    for (int i = 0; i < 9; ++i) flag.push_back(kFlagAlphabet[pick(source)]);
    flag += "==";
    return flag;
}

void dev_gate::emit(const std::string& line) {
    if (events) events(line);
}
