#include "bench_gate.h"

#include <boost/asio/post.hpp>
#include <utility>

#include "bench_flag.h"
#include "dev_text.h"
#include "net/endpoint_text.h"
#include "gate_client_service.h"
#include "gatemessage.pb.h"

namespace asio = boost::asio;

namespace {

// What one client link may leave unread of our frames before the gate gives up on it.
const std::size_t kMaxQueuedBytes = 1 << 20;
// Sent as the last argument of sendResponse(), without a body, whereas kStartConnBadTarget travels
// inside the response message.
const uint8_t kUnknownCommand = 8;
const uint32_t kStartConnBadTarget = 4;

}  // namespace

bench_gate::bench_gate(const options& opts_, EventFunc events_)
    : opts(opts_),
      events(std::move(events_)),
      work(asio::make_work_guard(io)),
      listener(
          io, [this](asio::ip::tcp::socket socket) { on_accept(std::move(socket)); },
          [this](const std::string& line) { emit(line); }),
      nextLinkId(1),
      granted(0),
      refused(0) {}

bench_gate::~bench_gate() { stop(); }

bool bench_gate::start(std::string& error) {
    if (!listener.open(opts.listen.address().to_string(), opts.listen.port(), error)) return false;
    emit("benchgate listening on " + endpoint_text::format(listener.endpoint()));
    listener.start();
    thread = std::thread([this] { io.run(); });
    return true;
}

// Does nothing when start() failed or the thread is already joined, so the destructor can call it
// after an explicit stop().
void bench_gate::stop() {
    if (!thread.joinable()) return;
    // Posted because the links and counters belong to the I/O thread.
    asio::post(io, [this] {
        listener.close();
        // The close callback erases from links, so the loop walks a copy; an erase during the loop
        // would otherwise invalidate its iterator.
        const std::map<int, gate_frame_link::Ptr> open = links;
        for (const auto& l : open) l.second->close("gate stopping");
        emit("benchgate stopped granted=" + std::to_string(granted) +
             " refused=" + std::to_string(refused));
    });
    // Without the guard, run() returns once the posted shutdown and the handlers still pending
    // have finished, so the totals are out before join() returns.
    work.reset();
    thread.join();
}

void bench_gate::on_accept(asio::ip::tcp::socket socket) {
    auto link = std::make_shared<gate_frame_link>(
        std::move(socket), nextLinkId++,
        [this](const gate_frame_link::Ptr& l, const _MsgHeader& h, const std::string& body) {
            on_frame(l, h, body);
        },
        [this](const gate_frame_link::Ptr& l, const std::string& why) {
            links.erase(l->id());
            emit("link closed id=" + std::to_string(l->id()) + " why=" + why);
        },
        kMaxQueuedBytes);
    // Entered before start(), so that a link that closes early finds its entry to erase.
    links[link->id()] = link;
    link->start();
}

void bench_gate::on_frame(const gate_frame_link::Ptr& link, const _MsgHeader& header,
                          const std::string& body) {
    const uint32_t cmd = HeaderCommand(header);
    // Responses are dropped too, so a client's answer to a listen order is not checked.
    if (cmd == gatecmd::HEARTBEAT || HeaderIsResponse(header)) return;
    if (cmd == gatecmd::START_CONN) {
        handleStartConn(link, header.seqNo, body);
    } else if (cmd == gatecmd::LOGIN) {
        handleLogin(link, header.seqNo, body);
    } else {
        link->sendResponse(cmd, header.seqNo, nullptr, kUnknownCommand);
    }
}

void bench_gate::handleLogin(const gate_frame_link::Ptr& link, uint32_t seq,
                             const std::string& body) {
    GateMessage::LoginRequest req;
    if (!req.ParsePartialFromString(body)) {
        link->close("LoginRequest does not parse");
        return;
    }
    GateMessage::LoginResponse resp;
    resp.set_retsult(0);
    resp.set_description("benchmark gate");
    resp.set_myip(link->peerIp());
    resp.set_balance(0);
    resp.set_relayip(opts.relay.address().to_string());
    resp.set_relayport(opts.relay.port());
    link->setUser(req.username());
    // The answer goes out ahead of the orders, so the client sees its login accepted before it is
    // told to listen.
    link->sendResponse(gatecmd::LOGIN, seq, &resp, 0);
    emit("login user=" + dev_text::printable(req.username()) +
         " link=" + std::to_string(link->id()));
    for (const mapping& m : opts.maps) {
        if (!m.user.empty() && m.user != req.username()) continue;
        GateMessage::NoticeClientListenRequest order;
        // Derived from the port alone: publicport 8080 gives "bench-8080", the same at every
        // login.
        order.set_transid("bench-" + std::to_string(m.publicport));
        order.set_username(req.username());
        order.set_publicport(m.publicport);
        order.set_localip(m.target.address().to_string());
        order.set_localport(m.target.port());
        order.set_opttype(1);
        link->sendRequest(gatecmd::NOTICE_CLIENT_LISTEN, order);
        emit("order publicport=" + std::to_string(m.publicport) +
             " target=" + endpoint_text::format(m.target));
    }
}

void bench_gate::handleStartConn(const gate_frame_link::Ptr& link, uint32_t seq,
                                 const std::string& body) {
    GateMessage::StartConnRequest req;
    if (!req.ParsePartialFromString(body)) {
        link->close("StartConnRequest does not parse");
        return;
    }
    GateMessage::StartConnResponse resp;
    endpoint target;
    std::string error;
    std::string flag;
    // Three cases leave the flag empty and end in a refusal: an address that does not convert,
    // port 0, and a target whose text is too long for encode(). The link stays open after a
    // refusal, unlike after a body that does not parse.
    if (endpoint_text::fromParts(req.localip(), req.localport(), target, error) &&
        req.localport() != 0) {
        flag = bench_flag::encode(target);
    }
    if (flag.empty()) {
        ++refused;
        resp.set_retsult(kStartConnBadTarget);
        resp.set_description("target is not a numeric address and port");
    } else {
        ++granted;
        resp.set_retsult(0);
        resp.set_connflag(flag);
    }
    link->sendResponse(gatecmd::START_CONN, seq, &resp, 0);
}

void bench_gate::emit(const std::string& line) {
    if (events) events(line);
}
