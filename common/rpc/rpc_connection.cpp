#include "rpc/rpc_connection.h"

#include "net/endpoint_text.h"

#include <chrono>
#include <cstring>
#include <functional>
#include <sstream>

#include <boost/asio/placeholders.hpp>
#include <boost/asio/write.hpp>

#include "pool/boost_mempool.h"
#include "log/loghelper.h"
#include "net/tcp_keepalive.h"
#include "tls/tls_client_context.h"

using loghelper::kv;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Whole seconds of a monotonic clock: idle times and call deadlines must not jump
// when the wall clock is set.
int64_t nowSec() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

RPCConnection::RPCConnection(IOService& io_, int bufferSize, RPCBase& events_,
                             const RPCTimings& timings_)
    : base_connection(io_),
      events(events_),
      calls(timings_.deadAfterTimeouts),
      noDelay(1),
      queuedBytes(0),
      nextSeq(0),
      io(io_),
      reader(static_cast<uint32_t>(bufferSize > 0 ? bufferSize : 0)),
      dispatching(false),
      firstAttempt(true),
      writing(false),
      linkFailed(false),
      timings(timings_) {}

RPCConnection::~RPCConnection() {
    LOG_STMT(Info, "") << "RPCConnection::~RPCConnection(void)";
    freeWriteQueue();
}

// ---- connect ----------------------------------------------------------------

void RPCConnection::startConn(const std::string& ip, int port) {
    const int state = connstate.load();
    if ((dial || lowestSocket().is_open()) && (state == CONN_CONNECTED || state == CONN_CONNECTING)) {
        LOG_STMT(Error, "") << "startConn|" << kv("connstate", state) << kv("peerip", peerIp)
                            << kv("perrport", peerPort)
                            << kv("msg", "the socket is connecting or connected");
        return;
    }
    stopped = false;
    peerIp = ip;
    peerPort = port;
    connstate = CONN_CONNECTING;
    reader.reset();
    lastActive = nowSec();

    if (!dialer::isHost(ip) || port <= 0 || port > 65535) {
        LOG_STMT(Error, "") << "startConn|" << kv("peerip", ip) << kv("peerport", port)
                            << kv("msg", "peer is not a numeric IPv4/IPv6 address and port");
        connectFailed("gate address " + ip + ":" + std::to_string(port) +
                      " is not a numeric IPv4/IPv6 address and port");
        return;
    }
    // Never a plain link in place of the TLS one that was asked for.
    if (tls && !tls->usable()) {
        LOG_STMT(Error, "") << "startConn|" << kv("peerip", ip) << kv("peerport", port)
                            << kv("error", tls->error())
                            << kv("msg", "TLS settings cannot be used, not connecting");
        connectFailed("TLS settings cannot be used: " + tls->error());
        return;
    }

    // The link timer runs from here on so that calls queued while connecting still
    // expire on time, even when the connect itself hangs.
    armTimer();
    // A name is resolved at every connect: the gate may have moved since the last.
    dialer::options opts;
    opts.proxy = proxy;
    opts.tls = tls;
    // A peer that does not speak TLS (a plain gate reads the hello as a frame header
    // and waits) holds the handshake for the dead-link limit, as any silent link.
    opts.limits.tls = std::chrono::seconds(timings.deadIdleSec);
    // On the lowest TCP socket (under TLS, to the proxy when there is one).
    opts.keepalive = tcp_keepalive::forDeadAfter(timings.gateDeadAfterSec);
    dial = dialer::create(io, opts);
    dial->dial(ip, static_cast<unsigned short>(port),
               std::bind(&RPCConnection::handleConnect, shared_from_this(), std::placeholders::_1,
                         std::placeholders::_2, std::placeholders::_3));
}

void RPCConnection::handleConnect(const dialer::error& err, dial_stream& stream,
                                  const tcp::endpoint& used) {
    if (stopped) return;
    dial.reset();
    // The gate's own address, directly: failures read as they always have.
    boost::system::error_code notAnAddress;
    asio::ip::make_address(peerIp, notAnAddress);
    const bool plain = !proxy.enabled() && !notAnAddress;
    if (err) {
        const std::string with = "TLS handshake with " + peerIp + ":" + std::to_string(peerPort);
        if (err.step == std::string("tls")) {
            if (err.timedOut) {
                LOG_STMT(Error, "") << "handleTimeout|" << kv("interval", nowSec() - lastActive)
                                    << kv("peerip", peerIp)
                                    << kv("msg", "hand shake timed out, reconnect.");
                return connectFailed(with + " timed out");
            }
            LOG_STMT(Error, "") << "handleHandshake|" << kv("peerip", peerIp)
                                << kv("peerport", peerPort) << kv("error", err.reason)
                                << kv("msg", "hand shake failed");
            return connectFailed(with + " failed: " + err.reason);
        }
        if (err.step == std::string("connect") && plain) {
            LOG_STMT(Error, "") << "handleConnect|" << kv("rc", err.code.value())
                                << kv("error", err.code.message()) << kv("msg", "connect failed");
        } else {
            // The resolver's or the proxy's own reason; a proxy only ever by its
            // redacted form: its password stays out of every log.
            std::ostringstream line;
            line << "handleConnect|" << kv("peerip", peerIp) << kv("peerport", peerPort);
            if (proxy.enabled()) line << kv("proxy", proxy.redacted());
            line << kv("step", err.step) << kv("error", err.reason) << kv("msg", "connect failed");
            LOG_STMT(Error, "") << line.str();
        }
        connectFailed("connect to " + peerIp + ":" + std::to_string(peerPort) + " failed: " +
                      (plain && err.step == std::string("connect") ? err.code.message()
                                                                   : err.text()));
        return;
    }
    usedAddress = used;
    if (stream.isTls()) {
        tlsStream = stream.releaseTls();
        SSL* ssl = tlsStream->native_handle();
        LOG_STMT(Info, "") << "handleHandshake|" << kv("peerip", peerIp)
                           << kv("version", SSL_get_version(ssl))
                           << kv("cipher", SSL_get_cipher_name(ssl)) << kv("msg", "hand shake ok");
    } else {
        socket = stream.releasePlain();
    }
    onConnected();
    OnConnect(true);
    firstAttempt = false;
}

asio::ip::tcp::socket& RPCConnection::lowestSocket() {
    return tlsStream ? tlsStream->next_layer() : socket;
}

void RPCConnection::onConnected() {
    connstate = CONN_CONNECTED;
    lastActive = nowSec();
    std::ostringstream line;
    line << "onConnected|" << kv("peerip", peerIp) << kv("peerport", peerPort);
    if (proxy.enabled() || usedAddress.address().to_string() != peerIp) {
        std::ostringstream address;
        address << usedAddress;
        line << kv("address", address.str());
        if (proxy.enabled()) line << kv("proxy", proxy.redacted());
    }
    line << kv("fd", static_cast<int>(lowestSocket().native_handle()));
    LOG_STMT(Info, "") << line.str();
    reader.reset();
    do_read();
    if (!writeQueue.empty()) do_write_data();  // frames queued while connecting
}

RPCConnection::link_view RPCConnection::linkView() const {
    link_view view;
    if (usedAddress.port() != 0) view.address = endpoint_text::format(usedAddress);
    if (proxy.enabled()) view.proxy = proxy.redacted();
    view.tls = tlsStream != nullptr;
    view.resumed = tlsStream && SSL_session_reused(tlsStream->native_handle()) == 1;
    return view;
}

void RPCConnection::OnConnect(bool connected) {
    if (connectCallback) connectCallback(firstAttempt, connected, shared_from_this());
}

void RPCConnection::OnDisConnect() {
    if (disconnectCallback) disconnectCallback(shared_from_this());
}

void RPCConnection::useTls(const std::shared_ptr<const tls_client_context>& context) {
    tls = context;
}

void RPCConnection::useProxy(const proxy_settings& settings) { proxy = settings; }

// ---- link timer -------------------------------------------------------------

void RPCConnection::armTimer() {
    timer.expires_after(timings.tick);
    timer.async_wait(
        boost::bind(&RPCConnection::handleTimeout, shared_from_this(), asio::placeholders::error));
}

void RPCConnection::handleTimeout(const boost::system::error_code& ec) {
    if (stopped || ec) return;
    if (connstate == CONN_CONNECTED) {
        // Completed writes count as activity, so this only fires when even
        // heartbeats cannot be written.
        const int64_t idle = nowSec() - lastActive;
        if (idle >= timings.deadIdleSec) {
            LOG_STMT(Error, "") << "handleTimeout|" << kv("interval", idle)
                                << kv("msg", "time out, reconnect.");
            giveUp(REASON_CLOSED, "");
            return;
        }
        if (idle >= timings.heartbeatIdleSec) sendCommand(0, 0, 0, false);
    }
    checkCallTimeout();
    if (stopped) return;  // a completion, or the heartbeat's queueing, ended the link
    if (calls.silent()) {
        // Heartbeats that complete keep the idle rule quiet even when the gate's host
        // is gone or its side has stalled; calls that time out with not one frame
        // received in between show it.
        LOG_STMT(Error, "") << "handleTimeout|" << kv("timeouts", calls.timeoutsSinceLastFrame())
                            << kv("msg", "calls time out and nothing arrives, reconnect.");
        giveUp(REASON_CLOSED, "");
        return;
    }
    armTimer();
}

// ---- read loop --------------------------------------------------------------

void RPCConnection::do_read() {
    // Never more than the rest of the current header or body, so that the next
    // frame's bytes stay in the socket until this one is dispatched.
    const frame_reader::span s = reader.space();
    auto handler = boost::bind(&RPCConnection::handleRead, shared_from_this(),
                               asio::placeholders::error, asio::placeholders::bytes_transferred);
    if (tlsStream) {
        tlsStream->async_read_some(asio::buffer(s.data, s.size), handler);
    } else {
        socket.async_read_some(asio::buffer(s.data, s.size), handler);
    }
}

void RPCConnection::handleRead(const boost::system::error_code& ec, std::size_t n) {
    if (stopped) return;
    if (ec) {
        // One read is in flight at a time and the reader moves on only once it
        // succeeds, so the reader still knows which part this read was for.
        fail(ec, reader.readingBody() ? "handleReadCmdData" : "handleReadCmdHeader");
        return;
    }
    onBytesRead(n);
}

void RPCConnection::onBytesRead(std::size_t n) {
    lastActive = nowSec();
    switch (reader.commit(n)) {
        case frame_reader::NEED_MORE:
            do_read();
            return;
        case frame_reader::FRAME:
            handleCmd();
            return;
        case frame_reader::TOO_LONG:
            LOG_STMT(Error, "") << "MAX_CLIENT_PACK_LEN|" << kv("needlen", reader.header().dataLen)
                                << kv("peerip", peerIp)
                                << kv("msg", "data len is wrong or too long");
            giveUp(REASON_PACKET_TOO_LONG,
                   "the peer at " + peerIp + ":" + std::to_string(peerPort) +
                       " does not speak the gate's protocol (a frame of " +
                       std::to_string(reader.header().dataLen) + " bytes announced)");
            return;
        case frame_reader::NO_MEMORY:
            LOG_STMT(Error, "") << "handleReadCmdHeader|" << kv("needlen", reader.header().dataLen)
                                << kv("msg", "no memory for the frame body");
            giveUp(REASON_READ_ERROR, "");
            return;
    }
}

void RPCConnection::handleCmd() {
    calls.frameReceived();
    dispatching = true;
    dispatchFrame(reader.header(), reader.body(), reader.bodyLen());
    dispatching = false;
    reader.next();  // gives a pool body back, even when the link stopped meanwhile
    if (!stopped) do_read();
}

unsigned char RPCConnection::dispatchFrame(const _MsgHeader& h, const char* data, uint32_t len) {
    const uint32_t cmd = HeaderCommand(h);
    const bool isResponse = HeaderIsResponse(h);
    const unsigned char code =
        processCmd(static_cast<int>(cmd), isResponse, h.seqNo, data, static_cast<int>(len), h.result);
    // Error responses answer requests only: answering a response could start an
    // endless exchange with a peer that does the same.
    if (code != 0 && !isResponse && !stopped) sendCommand(cmd, h.seqNo, code, true);
    return code;
}

// ---- write queue ------------------------------------------------------------

namespace {

// The write step's name in its log line; every other failing I/O step is a read.
const char* const kWriteStep = "handle_write_data";

}  // namespace

char* RPCConnection::makeFrame(const google::protobuf::Message* msg, uint32_t cmd,
                               bool isResponse, uint32_t seq, uint8_t result, int& len) {
    const std::size_t bodyLen = msg ? msg->ByteSizeLong() : 0;
    if (bodyLen > MAX_WIRE_BODY_LEN) {
        // The receiver reads 24 length bits: a longer body would desynchronise the link.
        LOG_STMT(Error, "") << "makeFrame|" << kv("cmd", cmd) << kv("len", bodyLen)
                            << kv("msg", "message too long for a frame, not sent");
        return nullptr;
    }
    len = static_cast<int>(MSG_HEADER_LEN + bodyLen);
    char* block = static_cast<char*>(MemPool::instance().malloc(len));
    if (!block) {
        LOG_STMT(Error, "") << "makeFrame|" << kv("cmd", cmd) << kv("len", len)
                            << kv("msg", "no memory for the frame");
        return nullptr;
    }
    EncodeWireHeader(MakeHeader(static_cast<uint32_t>(bodyLen), cmd, isResponse, seq, result),
                     reinterpret_cast<unsigned char*>(block));
    if (bodyLen > 0 &&
        !msg->SerializePartialToArray(block + MSG_HEADER_LEN, static_cast<int>(bodyLen))) {
        LOG_STMT(Debug, "") << "ERROR";
        // Never put stale pool bytes on the wire.
        std::memset(block + MSG_HEADER_LEN, 0, bodyLen);
    }
    return block;
}

void RPCConnection::enqueue(int64_t expiry, char* block, int len) {
    if (stopped) {
        MemPool::instance().free(len, block);
        return;
    }
    const std::size_t cost = static_cast<std::size_t>(MemPool::instance().blockSizeFor(len));
    // One frame is always let in, however large: the limit is on what piles up.
    if (!writeQueue.empty() && queuedBytes + cost > timings.maxQueuedBytes) {
        MemPool::instance().free(len, block);
        LOG_STMT(Error, "") << "enqueue|" << kv("queued", queuedBytes)
                            << kv("frames", writeQueue.size()) << kv("peerip", peerIp)
                            << kv("msg", "peer does not read, write queue full, reconnect.");
        giveUp(REASON_SEND_ERROR, "");
        return;
    }
    const bool wasEmpty = writeQueue.empty();
    writeQueue.push_back(WriteEntry{expiry, block, len});
    queuedBytes += cost;
    if (wasEmpty && connstate == CONN_CONNECTED) do_write_data();
}

void RPCConnection::popWriteHead() {
    const WriteEntry& head = writeQueue.front();
    queuedBytes -= static_cast<std::size_t>(MemPool::instance().blockSizeFor(head.len));
    MemPool::instance().free(head.len, head.block);
    writeQueue.pop_front();
}

void RPCConnection::do_write_data() {
    const int64_t now = nowSec();
    while (!writeQueue.empty()) {
        const WriteEntry& head = writeQueue.front();
        if (head.expiry == -1 || head.expiry > now) {
            const auto bytes = asio::buffer(head.block, static_cast<std::size_t>(head.len));
            auto handler = boost::bind(&RPCConnection::handle_write_data, shared_from_this(),
                                       asio::placeholders::error,
                                       asio::placeholders::bytes_transferred);
            writing = true;
            if (tlsStream) {
                asio::async_write(*tlsStream, bytes, handler);
            } else {
                asio::async_write(socket, bytes, handler);
            }
            return;
        }
        LOG_STMT(Debug, "") << "do_write_data failed| msg=remove timeout call data.";
        popWriteHead();
    }
}

void RPCConnection::handle_write_data(const boost::system::error_code& ec, std::size_t) {
    writing = false;
    if (stopped) return;
    if (ec) {
        fail(ec, kWriteStep);
        return;
    }
    lastActive = nowSec();
    popWriteHead();
    if (!writeQueue.empty()) do_write_data();
}

void RPCConnection::freeWriteQueue() {
    for (const WriteEntry& e : writeQueue) MemPool::instance().free(e.len, e.block);
    // swap, not clear: a deque keeps its chunks, and a full queue's were many.
    std::deque<WriteEntry>().swap(writeQueue);
    queuedBytes = 0;
}

void RPCConnection::sendCommand(unsigned cmd, unsigned seq, unsigned char result,
                                bool isResponse) {
    int len = 0;
    char* block = makeFrame(nullptr, cmd, isResponse, seq, result, len);
    if (block) enqueue(-1, block, len);
}

// ---- calls and responses ----------------------------------------------------

namespace {

void complete(IOService* ctx, const CallResponseFunc& fn, eReason reason, const ProtoMsgPtr& msg) {
    if (!fn) return;
    if (ctx) {
        asio::post(*ctx, [fn, reason, msg] { fn(reason, msg); });
    } else {
        fn(reason, msg);
    }
}

}  // namespace

void RPCConnection::doAsyncCall(const ProtoMsgPtr& request, int cmd, const CallResponseFunc& fn,
                                IOService* ctx, int timeout) {
    const int state = connstate.load();
    if (state == CONN_CONNECTED || state == CONN_CONNECTING) {
        invokeCall(request, cmd, fn, ctx, timeout);
        return;
    }
    // Down: complete at once, without a sequence number and without sending.
    complete(ctx, fn, REASON_CLOSED, ProtoMsgPtr());
}

void RPCConnection::invokeCall(const ProtoMsgPtr& request, int cmd, const CallResponseFunc& fn,
                               IOService* ctx, int timeout) {
    const uint32_t seq = nextSeq.fetch_add(1);
    const int64_t expiry = timeout < 0 ? -1 : nowSec() + timeout;
    int len = 0;
    char* block = makeFrame(request.get(), static_cast<uint32_t>(cmd), false, seq, 0, len);
    if (!block) {
        complete(ctx, fn, REASON_SEND_ERROR, ProtoMsgPtr());
        return;
    }
    // Recorded before the frame is queued: should queueing end the link, the stop
    // completes this call with the rest. Fire and forget: no entry, no deadline.
    if (fn) calls.add(seq, call_table::call{ctx, fn}, expiry);
    enqueue(expiry, block, len);
}

void RPCConnection::callBack(unsigned seq, eReason reason, const ProtoMsgPtr& msg, bool) {
    // Taken out before it runs, so a completion that calls back in cannot run twice.
    // Its deadline goes with it whatever removeDeadline says: it is the same call.
    call_table::call c;
    if (!calls.take(seq, c)) return;  // late, duplicate or unmatched
    complete(c.ctx, c.fn, reason, msg);
}

void RPCConnection::checkCallTimeout() {
    for (auto& due : calls.takeExpired(nowSec())) {
        LOG_STMT(Debug, "") << "remove timeout callback info.";
        complete(due.second.ctx, due.second.fn, REASON_CALL_TIMEOUT, ProtoMsgPtr());
    }
}

void RPCConnection::Response(ProtoMsgPtr msg, int cmd, uint32_t seq, RPCConnectionWeakPtr conn) {
    RPCConnectionPtr c = conn.lock();
    if (!c) {
        LOG_STMT(Error, "") << "Response|" << kv("msg", "weakPtr.expired()");
        return;
    }
    asio::dispatch(c->io, boost::bind(&RPCConnection::doResponse, c, msg, cmd, seq));
}

void RPCConnection::doResponse(ProtoMsgPtr msg, int cmd, uint32_t seq) {
    if (!msg) {
        LOG_STMT(Error, "") << "doResponse|" << kv("cmd", cmd) << kv("seq", seq)
                            << kv("msg", "no response message, nothing sent");
        return;
    }
    int len = 0;
    char* block = makeFrame(msg.get(), static_cast<uint32_t>(cmd), true, seq, 0, len);
    if (block) enqueue(-1, block, len);
}

// ---- stop -------------------------------------------------------------------

void RPCConnection::stop(eReason reason, bool notify) {
    asio::post(io, boost::bind(&RPCConnection::doStop, shared_from_this(), reason, notify));
}

void RPCConnection::noteFailure(const std::string& cause) {
    if (failure.empty()) failure = cause;
}

void RPCConnection::connectFailed(const std::string& cause) {
    giveUp(REASON_CONNECT_FAILED, cause);
}

void RPCConnection::fail(const boost::system::error_code& ec, const char* where) {
    const bool reading = std::strcmp(where, kWriteStep) != 0;
    LOG_STMT(Error, "") << where << "|" << kv("rc", ec.value()) << kv("error", ec.message())
                        << kv("msg", reading ? "read error." : "send error.");
    std::string cause;
    if (!reading) {
        cause = "write to the gate failed: " + ec.message();
    } else if (ec == asio::error::eof) {
        cause = "the gate closed the link";
    } else {
        cause = "read from the gate failed: " + ec.message();
    }
    // The stream is broken: no close_notify goes out on it.
    linkFailed = true;
    giveUp(reading ? REASON_READ_ERROR : REASON_SEND_ERROR, cause);
}

void RPCConnection::giveUp(eReason reason, const std::string& cause) {
    if (!cause.empty()) noteFailure(cause);
    const int state = connstate.load();
    if (state == CONN_CONNECTING) {
        // An attempt that never came up is retried as a failed connect, not a lost
        // link. The owner hears of it first; its retry waits for the reconnect timer,
        // by when this attempt is stopped.
        OnConnect(false);
        firstAttempt = false;
        doStop(reason, false);
        return;
    }
    doStop(reason, false);
    if (state == CONN_CONNECTED) OnDisConnect();
}

void RPCConnection::doStop(eReason reason, bool notify) {
    if (!stopped) {
        stopped = true;
        const bool wasUp = connstate == CONN_CONNECTED;
        connstate = CONN_STOPPED;
        timer.cancel();
        if (dial) dial->cancel();
        dial.reset();
        closeSocket(wasUp);
        if (notify) OnDisConnect();
    }
    // Taken out first: completions may call back into this connection.
    for (auto& left : calls.takeAll()) {
        complete(left.second.ctx, left.second.fn, reason, ProtoMsgPtr());
    }
    // The socket is closed, so a write still in flight never touches its block again.
    freeWriteQueue();
    // A frame being dispatched keeps its body until dispatch returns (handleCmd).
    if (!dispatching) reader.reset();
}

void RPCConnection::closeSocket(bool wasUp) {
    boost::system::error_code ignored;
    // Only with no frame write in flight: a write's block goes with the queue below,
    // so its socket must close under it now.
    if (!tlsStream || !wasUp || linkFailed || writing) {
        lowestSocket().close(ignored);
        return;
    }
    // The read in flight ends here (its buffer may go with the reader); the
    // close_notify then goes out on its own, and the peer's answer is awaited for a
    // bounded time only, so that a gate that does not answer cannot hold a stop.
    lowestSocket().cancel(ignored);
    timer.expires_after(timings.tlsClose);
    timer.async_wait(boost::bind(&RPCConnection::on_tlsCloseTimer, shared_from_this(),
                                 asio::placeholders::error));
    tlsStream->async_shutdown(boost::bind(&RPCConnection::on_tlsShutdown, shared_from_this(),
                                          asio::placeholders::error));
}

void RPCConnection::on_tlsShutdown(const boost::system::error_code&) {
    // Answered, refused or cut short by the timer: the link is done either way.
    boost::system::error_code ignored;
    lowestSocket().close(ignored);
    timer.cancel();
}

void RPCConnection::on_tlsCloseTimer(const boost::system::error_code& ec) {
    if (ec) return;
    boost::system::error_code ignored;
    lowestSocket().close(ignored);
}
