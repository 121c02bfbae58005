/*
 * Runs one framed TCP link and the calls made over it. startConn leads through handleConnect to
 * onConnected, which starts a read loop (header, body, handleCmd, header again) and the writing of
 * frames already queued. A call gets a sequence number, a queued frame and, if it has a
 * completion, an entry in pending that callBack removes on an answer or a time-out. The queue,
 * pending and deadlines have no lock and belong to the thread that runs io; stop and Response hop
 * there first. Each way down ends in doStop, which sets stopped, and the asynchronous handlers
 * return early once they see it.
 */
#include "rpc_connection.h"

#include <chrono>
#include <cstring>

#include <boost/asio/placeholders.hpp>
#include <boost/asio/write.hpp>

#include "boost_mempool.h"
#include "loghelper.h"
#include "tcp_keepalive.h"

using loghelper::kv;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Whole seconds of a monotonic clock: idle times and call deadlines must not jump
// when the wall clock is set.
int64_t nowSec() {
    // Fractions are cut off before times are subtracted, so a measured interval can be almost a
    // second longer than the real one: from 10.9 to 30.0 counts as 30 - 10 = 20, though 19.1
    // seconds passed.
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// recvCapacity keeps the requested size while recvBuffer holds at least one byte. With bufferSize
// 0 the buffer is 1 byte but the capacity 0, so an empty body uses the buffer and any other body
// comes from the pool.
RPCConnection::RPCConnection(IOService& io_, int bufferSize, RPCBase& events_,
                             const RPCTimings& timings_)
    : base_connection(io_),
      events(events_),
      noDelay(1),
      needlen(MSG_HEADER_LEN),
      headerLen(MSG_HEADER_LEN),
      // At least one byte, so that an empty body is still handed on as a valid pointer.
      recvBuffer(static_cast<std::size_t>(bufferSize > 0 ? bufferSize : 1), 0),
      nextSeq(0),
      io(io_),
      header(),
      headerGot(0),
      bodyGot(0),
      body(nullptr),
      bodyFromPool(false),
      recvCapacity(static_cast<uint32_t>(bufferSize > 0 ? bufferSize : 0)),
      firstAttempt(true),
      timings(timings_) {
    std::memset(headerBytes, 0, sizeof(headerBytes));
}

// The bound handlers hold a shared_ptr, so this runs only once no read, write, connect or timer
// wait refers to the object. It returns the pool blocks still held if doStop never ran.
RPCConnection::~RPCConnection() {
    LOG_STMT(Info, "") << "RPCConnection::~RPCConnection(void)";
    freeWriteQueue();
    releaseBody();
}

// ---- connect ----------------------------------------------------------------

void RPCConnection::startConn(const std::string& ip, int port) {
    const int state = connstate.load();
    if (socket.is_open() && (state == CONN_CONNECTED || state == CONN_CONNECTING)) {
        LOG_STMT(Error, "") << "startConn|" << kv("connstate", state) << kv("peerip", peerIp)
                            << kv("perrport", peerPort)
                            << kv("msg", "the socket is connecting or connected");
        return;
    }
    // The handlers do nothing while stopped is set, so clearing it lets a stopped connection be
    // used again. The read counters are reset as well, because the previous link may have ended in
    // the middle of a frame.
    stopped = false;
    peerIp = ip;
    peerPort = port;
    connstate = CONN_CONNECTING;
    headerGot = 0;
    bodyGot = 0;
    needlen = headerLen;
    lastActive = nowSec();

    // Numeric literals only: the gate address is configured, never resolved.
    boost::system::error_code ec;
    // IPv6 is tried first and IPv4 only if that fails; ec then holds the result of the last
    // attempt, so it is set below only when both parsers refused the text.
    asio::ip::address addr = asio::ip::make_address_v6(ip, ec);
    if (ec) addr = asio::ip::make_address_v4(ip, ec);
    if (ec || port < 0 || port > 65535) {
        LOG_STMT(Error, "") << "startConn|" << kv("peerip", ip) << kv("peerport", port)
                            << kv("msg", "peer is not a numeric IPv4/IPv6 address and port");
        OnConnect(false);
        firstAttempt = false;
        doStop(REASON_CONNECT_FAILED, false);
        return;
    }

    // The link timer runs from here on so that calls queued while connecting still
    // expire on time, even when the connect itself hangs.
    armTimer();
    // async_connect opens the socket itself, with the protocol of the endpoint, so one path serves
    // IPv4 and IPv6 and also a socket that doStop closed.
    socket.async_connect(tcp::endpoint(addr, static_cast<unsigned short>(port)),
                         boost::bind(&RPCConnection::handleConnect, shared_from_this(),
                                     asio::placeholders::error));
}

void RPCConnection::handleConnect(const boost::system::error_code& ec) {
    // Closing the socket makes an outstanding connect complete with an error; the stop has already
    // been dealt with, so that late result must not be reported as a failed connect.
    if (stopped) return;
    if (ec) {
        LOG_STMT(Error, "") << "handleConnect|" << kv("rc", ec.value())
                            << kv("error", ec.message()) << kv("msg", "connect failed");
        // The callback comes before firstAttempt is cleared, because OnConnect passes that flag
        // on. doStop then completes the calls queued while connecting with REASON_CONNECT_FAILED.
        OnConnect(false);
        firstAttempt = false;
        doStop(REASON_CONNECT_FAILED, false);
        return;
    }
    if (onConnected()) OnConnect(true);
    firstAttempt = false;
}

// Returns false when it has already stopped the link and reported the failure itself, so that
// handleConnect does not report a second result.
bool RPCConnection::onConnected() {
    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(noDelay != 0), ec);
    if (ec) {
        doStop(REASON_CLOSED, false);
        OnConnect(false);
        return false;
    }
    // Without it a gate whose host vanishes is never noticed: heartbeats complete
    // into the send buffer. A link without it still works, so it is not fatal.
    if (!tcp_keepalive().applyTo(socket, ec)) {
        LOG_STMT(Warn, "") << "onConnected|" << kv("rc", ec.value()) << kv("error", ec.message())
                           << kv("msg", "keepalive not set");
    }
    // The state must change before the queue is started: enqueue begins a write only when
    // connected, so frames added while connecting have just been stored and nothing else would
    // send them.
    connstate = CONN_CONNECTED;
    lastActive = nowSec();
    LOG_STMT(Info, "") << "onConnected|" << kv("peerip", peerIp) << kv("peerport", peerPort)
                       << kv("fd", static_cast<int>(socket.native_handle()));
    needlen = headerLen;
    headerGot = 0;
    bodyGot = 0;
    do_read_header();
    if (!writeQueue.empty()) do_write_data();  // frames queued while connecting
    return true;
}

void RPCConnection::OnConnect(bool connected) {
    if (connectCallback) connectCallback(firstAttempt, connected, shared_from_this());
}

void RPCConnection::OnDisConnect() {
    if (disconnectCallback) disconnectCallback(shared_from_this());
}

// ---- link timer -------------------------------------------------------------

void RPCConnection::armTimer() {
    // Setting a new expiry cancels a wait still outstanding, whose handler then gets an error and
    // returns. A restarted connection therefore keeps a single timer chain.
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
        // With the defaults, a link idle for 20 seconds queues a heartbeat on each 2 second tick.
        // One completed write resets lastActive; if none completes and nothing arrives, the link
        // fails at 30.
        if (idle >= timings.deadIdleSec) {
            LOG_STMT(Error, "") << "handleTimeout|" << kv("interval", idle)
                                << kv("msg", "time out, reconnect.");
            failLink(REASON_CLOSED);
            return;
        }
        if (idle >= timings.heartbeatIdleSec) sendCommand(0, 0, 0, false);
    }
    // Runs while still connecting too. A completion without a context runs inside this call and
    // may stop the link, hence the second look at stopped before the timer is armed again.
    checkCallTimeout();
    if (!stopped) armTimer();
}

// ---- read loop --------------------------------------------------------------

void RPCConnection::do_read_header() {
    // async_read_some may deliver less than asked for. If 5 header bytes have arrived, the next
    // read starts at headerBytes + 5 and asks for headerLen - 5, so it never runs into the body.
    socket.async_read_some(asio::buffer(headerBytes + headerGot, headerLen - headerGot),
                           boost::bind(&RPCConnection::handleReadCmdHeader, shared_from_this(),
                                       asio::placeholders::error,
                                       asio::placeholders::bytes_transferred));
}

void RPCConnection::handleReadCmdHeader(const boost::system::error_code& ec, std::size_t n) {
    if (stopped) return;
    if (ec) {
        LOG_STMT(Error, "") << "handleReadCmdHeader|" << kv("rc", ec.value())
                            << kv("error", ec.message()) << kv("msg", "read error.");
        failLink(REASON_READ_ERROR);
        return;
    }
    headerGot += static_cast<uint32_t>(n);
    lastActive = nowSec();
    if (headerGot < headerLen) {
        do_read_header();
        return;
    }

    header = DecodeWireHeader(headerBytes);
    needlen = header.dataLen;
    // The length comes from the peer, so it is checked before any memory is taken for it. A length
    // equal to MAX_CLIENT_PACK_LEN is already refused.
    if (needlen >= MAX_CLIENT_PACK_LEN) {
        LOG_STMT(Error, "") << "MAX_CLIENT_PACK_LEN|" << kv("needlen", needlen)
                            << kv("peerip", peerIp) << kv("msg", "data len is wrong or too long");
        failLink(REASON_PACKET_TOO_LONG);
        return;
    }
    bodyGot = 0;
    // From here until releaseBody, needlen must keep its value: it is also the size with which a
    // pool block is given back.
    if (needlen <= recvCapacity) {
        body = recvBuffer.data();
        bodyFromPool = false;
    } else {
        body = static_cast<char*>(MemPool::instance().malloc(static_cast<int>(needlen)));
        if (!body) {
            LOG_STMT(Error, "") << "handleReadCmdHeader|" << kv("needlen", needlen)
                                << kv("msg", "no memory for the frame body");
            failLink(REASON_READ_ERROR);
            return;
        }
        bodyFromPool = true;
    }
    // An empty body has nothing to wait for, so the frame is handled at once instead of starting a
    // read of zero bytes.
    if (needlen == 0) {
        handleCmd();
        return;
    }
    do_read_body();
}

void RPCConnection::do_read_body() {
    socket.async_read_some(asio::buffer(body + bodyGot, needlen - bodyGot),
                           boost::bind(&RPCConnection::handleReadCmdData, shared_from_this(),
                                       asio::placeholders::error,
                                       asio::placeholders::bytes_transferred));
}

void RPCConnection::handleReadCmdData(const boost::system::error_code& ec, std::size_t n) {
    // doStop has already released the body by the time a cancelled read completes, so nothing
    // below may touch it.
    if (stopped) return;
    if (ec) {
        LOG_STMT(Error, "") << "handleReadCmdData|" << kv("rc", ec.value())
                            << kv("error", ec.message()) << kv("msg", "read error.");
        failLink(REASON_READ_ERROR);
        return;
    }
    bodyGot += static_cast<uint32_t>(n);
    lastActive = nowSec();
    if (bodyGot < needlen) {
        do_read_body();
        return;
    }
    handleCmd();
}

void RPCConnection::handleCmd() {
    const uint32_t cmd = HeaderCommand(header);
    const bool isResponse = HeaderIsResponse(header);
    // A non-zero code becomes the result field of a header-only response that carries the
    // request's command and sequence number, which lets the peer match it to its call.
    const unsigned char code = processCmd(static_cast<int>(cmd), isResponse, header.seqNo, body,
                                          static_cast<int>(needlen), header.result);
    // Error responses answer requests only: answering a response could start an
    // endless exchange with a peer that does the same.
    if (code != 0 && !isResponse && !stopped) sendCommand(cmd, header.seqNo, code, true);
    // Must come before needlen goes back to headerLen, or the pool block would be freed with the
    // wrong size. If processing stopped the link, doStop has released the body already and this
    // does nothing.
    releaseBody();
    headerGot = 0;
    bodyGot = 0;
    needlen = headerLen;
    if (!stopped) do_read_header();
}

void RPCConnection::releaseBody() {
    // Only pool blocks are freed; recvBuffer is reused for later frames. Clearing both fields
    // makes a repeated call harmless.
    if (bodyFromPool && body) MemPool::instance().free(static_cast<int>(needlen), body);
    body = nullptr;
    bodyFromPool = false;
}

// ---- write queue ------------------------------------------------------------

char* RPCConnection::makeFrame(const google::protobuf::Message* msg, uint32_t cmd,
                               bool isResponse, uint32_t seq, uint8_t result, int& len) {
    // A null message gives a header-only frame, as used for heartbeats and error responses. The
    // caller owns the returned block and must keep len with it, since the pool needs the size to
    // free it.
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
    // The partial form also accepts a message whose required fields are not set. On failure the
    // frame still goes out at its announced length with a zeroed body, so the receiver stays in
    // step with the stream.
    if (bodyLen > 0 &&
        !msg->SerializePartialToArray(block + MSG_HEADER_LEN, static_cast<int>(bodyLen))) {
        LOG_STMT(Debug, "") << "ERROR";
        // Never put stale pool bytes on the wire.
        std::memset(block + MSG_HEADER_LEN, 0, bodyLen);
    }
    return block;
}

void RPCConnection::enqueue(int64_t expiry, char* block, int len) {
    // Ownership of the block passes to this method in every case, so callers must not free it,
    // even when the link is stopped.
    if (stopped) {
        MemPool::instance().free(len, block);
        return;
    }
    // On a connected link a non-empty queue means a write is in flight, and its handler goes on to
    // the next frame. Starting a second async_write here could mix the bytes of two frames.
    const bool wasEmpty = writeQueue.empty();
    writeQueue.push_back(WriteEntry{expiry, block, len});
    if (wasEmpty && connstate == CONN_CONNECTED) do_write_data();
}

void RPCConnection::do_write_data() {
    const int64_t now = nowSec();
    while (!writeQueue.empty()) {
        const WriteEntry& head = writeQueue.front();
        // An expiry equal to now counts as expired, as in checkCallTimeout. A call made at second
        // 100 with timeout 5 expires at 105: its frame may start at 104 but is dropped at 105.
        // Expiry is checked only before a write starts, so a frame is never cut short.
        if (head.expiry == -1 || head.expiry > now) {
            asio::async_write(socket, asio::buffer(head.block, static_cast<std::size_t>(head.len)),
                              boost::bind(&RPCConnection::handle_write_data, shared_from_this(),
                                          asio::placeholders::error,
                                          asio::placeholders::bytes_transferred));
            // The head stays in the queue while it is written: the socket reads from its block,
            // and the non-empty queue keeps enqueue from starting another write.
            return;
        }
        LOG_STMT(Debug, "") << "do_write_data failed| msg=remove timeout call data.";
        MemPool::instance().free(head.len, head.block);
        writeQueue.pop_front();
    }
}

void RPCConnection::handle_write_data(const boost::system::error_code& ec, std::size_t) {
    // This check must come first: doStop empties the queue, and front() on an empty queue is
    // undefined.
    if (stopped) return;
    if (ec) {
        LOG_STMT(Error, "") << "handle_write_data|" << kv("rc", ec.value())
                            << kv("error", ec.message()) << kv("msg", "send error.");
        failLink(REASON_SEND_ERROR);
        return;
    }
    lastActive = nowSec();
    const WriteEntry& head = writeQueue.front();
    MemPool::instance().free(head.len, head.block);
    writeQueue.pop_front();
    if (!writeQueue.empty()) do_write_data();
}

void RPCConnection::freeWriteQueue() {
    for (const WriteEntry& e : writeQueue) MemPool::instance().free(e.len, e.block);
    writeQueue.clear();
}

void RPCConnection::sendCommand(unsigned cmd, unsigned seq, unsigned char result,
                                bool isResponse) {
    // Header only and without expiry, so a heartbeat or error response waits in the queue until it
    // is written or the link stops.
    int len = 0;
    char* block = makeFrame(nullptr, cmd, isResponse, seq, result, len);
    if (block) enqueue(-1, block, len);
}

// ---- calls and responses ----------------------------------------------------

namespace {

void complete(IOService* ctx, const CallResponseFunc& fn, eReason reason, const ProtoMsgPtr& msg) {
    if (!fn) return;
    // With a context the completion is posted and never runs inside this call. Without one it runs
    // right here, so callers must have their own state in order before they get this far.
    if (ctx) {
        asio::post(*ctx, [fn, reason, msg] { fn(reason, msg); });
    } else {
        fn(reason, msg);
    }
}

}  // namespace

void RPCConnection::doAsyncCall(const ProtoMsgPtr& request, int cmd, const CallResponseFunc& fn,
                                IOService* ctx, int timeout) {
    // While connecting, the call is queued and its time-out already runs. When the link is down
    // and ctx is null, fn runs before this method returns.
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
    // A negative timeout means no deadline. With timeout 0 the expiry equals now, so on an idle
    // link the frame is normally dropped unsent and the call ends with REASON_CALL_TIMEOUT at a
    // later tick.
    const int64_t expiry = timeout < 0 ? -1 : nowSec() + timeout;
    int len = 0;
    char* block = makeFrame(request.get(), static_cast<uint32_t>(cmd), false, seq, 0, len);
    if (!block) {
        complete(ctx, fn, REASON_SEND_ERROR, ProtoMsgPtr());
        return;
    }
    enqueue(expiry, block, len);
    if (!fn) return;  // fire and forget: no entry, no deadline
    // Recording the call after queuing its frame is early enough: enqueue only starts the write,
    // and a response is read in a later handler on the same thread.
    pending[seq] = PendingCall{ctx, fn};
    // Sequence numbers wrap after 2^32 calls. A deadline left under the same number would
    // otherwise apply to the new call and end it at the wrong time.
    deadlines.right.erase(seq);
    if (expiry != -1) deadlines.insert(DeadlineIndex::value_type(expiry, seq));
}

void RPCConnection::callBack(unsigned seq, eReason reason, const ProtoMsgPtr& msg,
                             bool removeDeadline) {
    // checkCallTimeout passes false because it has already erased the entry; a caller that has not
    // must pass true.
    if (removeDeadline) deadlines.right.erase(seq);
    auto it = pending.find(seq);
    if (it == pending.end()) return;  // late, duplicate or unmatched
    // Erased before it runs, so a completion that calls back in cannot run twice.
    PendingCall call = std::move(it->second);
    pending.erase(it);
    complete(call.ctx, call.fn, reason, msg);
}

void RPCConnection::checkCallTimeout() {
    const int64_t now = nowSec();
    while (!deadlines.empty()) {
        // The left side is ordered by expiry, so the loop can end at the first entry not yet due.
        // begin() is fetched anew each round because a completion that runs inline may add or
        // remove deadlines.
        auto earliest = deadlines.left.begin();
        if (earliest->first > now) break;
        const uint32_t seq = earliest->second;
        deadlines.left.erase(earliest);
        LOG_STMT(Debug, "") << "remove timeout callback info.";
        callBack(seq, REASON_CALL_TIMEOUT, ProtoMsgPtr(), false);
    }
}

void RPCConnection::Response(ProtoMsgPtr msg, int cmd, uint32_t seq, RPCConnectionWeakPtr conn) {
    // A weak pointer lets a handler keep its reply for long without keeping the connection alive.
    // Once locked, the bound shared_ptr holds it until doResponse has run.
    RPCConnectionPtr c = conn.lock();
    if (!c) {
        LOG_STMT(Error, "") << "Response|" << kv("msg", "weakPtr.expired()");
        return;
    }
    // dispatch may run doResponse at once when the caller is already on a thread running io; from
    // other threads it is queued there.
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
    // The response carries the request's sequence number and no expiry. If the link has stopped in
    // the meantime, enqueue frees the block.
    if (block) enqueue(-1, block, len);
}

// ---- stop -------------------------------------------------------------------

void RPCConnection::stop(eReason reason, bool notify) {
    // Posted, so doStop never runs inside the caller, and shared_from_this keeps the connection
    // alive until it does.
    asio::post(io, boost::bind(&RPCConnection::doStop, shared_from_this(), reason, notify));
}

void RPCConnection::failLink(eReason reason) {
    // Passing false puts the disconnect callback last: calls are completed and buffers freed
    // before it runs, so it finds the connection fully down and can start it again.
    doStop(reason, false);
    OnDisConnect();
}

void RPCConnection::doStop(eReason reason, bool notify) {
    // The closing steps and the callback happen once per link, but a repeated stop still completes
    // calls and frees frames recorded since.
    if (!stopped) {
        stopped = true;
        // Set before any callback or completion runs, so a doAsyncCall made from one of them is
        // refused with REASON_CLOSED instead of joining the calls being cleared.
        connstate = CONN_STOPPED;
        boost::system::error_code ignored;
        timer.cancel();
        socket.close(ignored);
        if (notify) OnDisConnect();
    }
    // Taken out first: completions may call back into this connection.
    std::map<uint32_t, PendingCall> calls;
    calls.swap(pending);
    deadlines.clear();
    for (auto& entry : calls) complete(entry.second.ctx, entry.second.fn, reason, ProtoMsgPtr());
    // The socket is closed, so a write still in flight never touches its block again.
    freeWriteQueue();
    releaseBody();
}
