#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/post.hpp>
#include <boost/bind/bind.hpp>
#include <boost/system/error_code.hpp>
#include <google/protobuf/message.h>

#include "base_connection.h"
#include "call_table.h"
#include "dialer.h"
#include "frame_reader.h"
#include "msg_header.h"
#include "rpc_base.h"
#include "rpc_timings.h"
#include "rpc_types.h"

class tls_client_context;

// One outgoing TCP link that carries gate frames: it connects to a host name or
// address (through the dialer: resolve, connect, optional proxy and TLS), reads frames without pause and hands each to processCmd, writes queued frames one
// at a time, sends heartbeats when idle, matches responses to calls by sequence number
// and, whenever it stops, completes every outstanding call exactly once with the stop
// reason. It declares the link dead after 30 s without completed I/O, when calls time
// out twice with no frame received in between, when its write queue outgrows its
// bound, and (through TCP keepalive and the user time-out) when the peer stops
// acknowledging.
//
// Threading: the connection lives on one I/O context. Every handler, the stop
// procedure, dispatch, the write queue and the call tables run on that context's
// thread only and take no lock. Other threads use only ASyncInvoke, stop, Response
// and the atomic `connstate`; each of them posts or dispatches onto the context.
// The owner sets the callbacks and posts startConn there. The sequence counter is atomic.
class RPCConnection : public base_connection, public std::enable_shared_from_this<RPCConnection> {
public:
    typedef boost::function<void(bool firstAttempt, bool connected, const RPCConnectionPtr&)>
        ConnectFunc;
    typedef boost::function<void(const RPCConnectionPtr&)> DisconnectFunc;

    RPCConnection(IOService& io, int bufferSize, RPCBase& events,
                  const RPCTimings& timings = RPCTimings());
    ~RPCConnection() override;

    // Receives one complete frame. Returns 0 when the frame was consumed, otherwise the
    // eReason to send back in a header-only error response.
    virtual unsigned char processCmd(int cmd, bool isResponse, unsigned seq, const char* data,
                                     int len, unsigned char result) = 0;

    // The owner's callbacks, set before startConn: connectCallback is called once per
    // connect attempt (connected true when the link came up), disconnectCallback when an
    // established link is lost or stop() is asked to notify. Connection's thread.
    ConnectFunc connectCallback;
    DisconnectFunc disconnectCallback;
    // Makes the link TLS over the same TCP connection (same frames inside). Before
    // startConn, on the connection's thread; null (the default) keeps it plain.
    void useTls(const std::shared_ptr<const tls_client_context>& context);
    // Goes through this proxy (before startConn, on the connection's thread); the
    // default, none, connects directly.
    void useProxy(const proxy_settings& settings);
    // Starts connecting to a host name (resolved now) or a numeric IPv4/IPv6 address.
    // Runs on the connection's thread.
    void startConn(const std::string& ip, int port);
    // Stops the link with reason; notify also calls the disconnect callback. Any thread.
    void stop(eReason reason, bool notify);

    // Starts a call from any thread. fn may be empty (fire and forget); ctx is the
    // context fn runs on, or null for the connection's thread; timeout in seconds, -1 none.
    // The request is copied, so the caller may discard it at once.
    template <class T>
    void ASyncInvoke(const T& request, int cmd, const CallResponseFunc& fn, IOService* ctx,
                     int timeout);
    // The same with a request built in shared storage: the call keeps it, uncopied.
    template <class T>
    void ASyncInvoke(std::shared_ptr<T> request, int cmd, const CallResponseFunc& fn,
                     IOService* ctx, int timeout);

    // Sends the response to a received request, if the connection still exists. Any
    // thread: every ReplyFunc is bound to it.
    static void Response(ProtoMsgPtr msg, int cmd, uint32_t seq, RPCConnectionWeakPtr conn);

    // Why this link failed to come up or was lost ("connect to 127.0.0.1:7777 failed:
    // Connection refused"), or empty. Connection's thread only: a completion that runs
    // there (no context) can say why its call failed.
    const std::string& failureCause() const { return failure; }
    // What the link is once up, for the operator's status: where its TCP connection
    // went (the gate, or the proxy), the proxy (redacted; empty: directly), and
    // whether it speaks TLS and resumed a session. Connection's thread only.
    struct link_view {
        std::string address;
        std::string proxy;
        bool tls = false;
        bool resumed = false;
    };
    link_view linkView() const;

protected:
    // The steps a subclass's processCmd takes, on the connection's thread.

    // Completes the pending call seq, if any, with reason and msg.
    void callBack(unsigned seq, eReason reason, const ProtoMsgPtr& msg, bool removeDeadline);
    // Completes the call seq from a received response frame, parsing the body into a T.
    template <class T>
    void callBack(unsigned seq, unsigned char result, const char* data, int len);
    // Hands a received request to the handler registered for cmd, if any.
    template <class T>
    void OnCall(unsigned cmd, unsigned seq, const char* data, int len);

private:
    // Feeds frames and records calls without a socket (fuzz targets, tests).
    friend class rpc_connection_probe;

    struct WriteEntry {
        int64_t expiry;  // monotonic seconds, or -1 for none
        char* block;     // pool block of len bytes
        int len;
    };
    typedef dial_stream::tls_stream tls_stream;

    // The dialer's outcome: the link's stream, or why there is none.
    void handleConnect(const dialer::error& err, dial_stream& stream,
                       const boost::asio::ip::tcp::endpoint& used);
    // Ends the attempt as a failed TLS handshake, logging why.
    void handshakeFailed(const std::string& why);
    // The attempt is over without a link: the owner hears so (and retries), then the
    // connection stops with reason.
    void connectFailed(eReason reason);
    // The TCP socket of the link: under the TLS stream, or `socket` when plain.
    boost::asio::ip::tcp::socket& lowestSocket();
    // The link is up: reads start and queued frames go out.
    void onConnected();
    // Call the connect callback (with the first-attempt flag, connected and this
    // connection) and the disconnect callback, when set.
    void OnConnect(bool connected);
    void OnDisConnect();
    void armTimer();
    void handleTimeout(const boost::system::error_code& ec);

    void do_read();
    // One read of a header or body part has completed.
    void handleRead(const boost::system::error_code& ec, std::size_t n);
    void onBytesRead(std::size_t n);
    void handleCmd();
    // Hands one whole frame to processCmd and queues the error response it asks for
    // (requests only). The read loop's step.
    unsigned char dispatchFrame(const _MsgHeader& header, const char* body, uint32_t len);

    // The call's steps on the connection's thread: refuse while down, else invokeCall.
    void doAsyncCall(const ProtoMsgPtr& request, int cmd, const CallResponseFunc& fn,
                     IOService* ctx, int timeout);
    // Numbers, frames and queues the request and records the pending call.
    void invokeCall(const ProtoMsgPtr& request, int cmd, const CallResponseFunc& fn,
                    IOService* ctx, int timeout);
    // Completes every call whose deadline has passed with REASON_CALL_TIMEOUT.
    void checkCallTimeout();
    // Queues a response frame.
    void doResponse(ProtoMsgPtr msg, int cmd, uint32_t seq);
    // Queues a header-only frame (heartbeat, error response).
    void sendCommand(unsigned cmd, unsigned seq, unsigned char result, bool isResponse);

    // A pool block holding header and body, or null (logged) when it cannot be sent.
    char* makeFrame(const google::protobuf::Message* msg, uint32_t cmd, bool isResponse,
                    uint32_t seq, uint8_t result, int& len);
    void enqueue(int64_t expiry, char* block, int len);
    void do_write_data();
    void handle_write_data(const boost::system::error_code& ec, std::size_t n);
    // Frees the head entry's block and removes it.
    void popWriteHead();
    void freeWriteQueue();

    void doStop(eReason reason, bool notify);
    // Closes the socket; a TLS link that was up and did not fail first sends its
    // close_notify, closing when it is answered or after timings.tlsClose.
    void closeSocket(bool wasUp);
    void on_tlsShutdown(const boost::system::error_code& ec);
    void on_tlsCloseTimer(const boost::system::error_code& ec);
    // A read or a write of the established link failed (reason REASON_READ_ERROR or
    // REASON_SEND_ERROR): logged under where, and the link is given up.
    void fail(const boost::system::error_code& ec, const char* where, eReason reason);
    // Stops after a failure on an established link and tells the owner.
    void failLink(eReason reason);
    // Gives the link up whatever its state: as failLink when up, as a failed connect
    // while connecting (the owner retries either way).
    void abandonLink(eReason reason);

    RPCBase& events;
    // Pending calls and their deadlines.
    call_table calls;
    const int noDelay;
    std::deque<WriteEntry> writeQueue;
    // Pool-block bytes held by writeQueue, bounded by timings.maxQueuedBytes.
    std::size_t queuedBytes;
    std::atomic<uint32_t> nextSeq;
    IOService& io;
    // The frame being received: header, then body in the receive buffer or a pool block.
    frame_reader reader;
    // True while a received frame is being dispatched: its body must outlive a stop
    // that happens meanwhile.
    bool dispatching;
    // TLS, when asked for: the context, and the stream that holds the TCP socket
    // once connected (`socket` then stays closed).
    std::shared_ptr<const tls_client_context> tls;
    std::unique_ptr<tls_stream> tlsStream;
    proxy_settings proxy;
    // The connect in progress (resolve, connect, proxy, TLS); null otherwise.
    std::shared_ptr<dialer> dial;
    // Where the link went: the gate's address, or the proxy's.
    boost::asio::ip::tcp::endpoint usedAddress;
    bool firstAttempt;
    // See failureCause(); the first cause recorded is kept.
    std::string failure;
    void noteFailure(const std::string& cause);
    // A frame write is in flight (its block is in use), and the link's own read or
    // write has failed (its stream is broken: no close_notify).
    bool writing;
    bool linkFailed;
    const RPCTimings timings;
};

template <class T>
void RPCConnection::ASyncInvoke(const T& request, int cmd, const CallResponseFunc& fn,
                                IOService* ctx, int timeout) {
    ASyncInvoke(std::make_shared<T>(request), cmd, fn, ctx, timeout);
}

template <class T>
void RPCConnection::ASyncInvoke(std::shared_ptr<T> request, int cmd, const CallResponseFunc& fn,
                                IOService* ctx, int timeout) {
    auto step = boost::bind(&RPCConnection::doAsyncCall, shared_from_this(),
                            ProtoMsgPtr(std::move(request)), cmd, fn, ctx, timeout);
    const int state = connstate.load();
    // Either way the state is checked again on the connection's thread: the link may
    // stop between this read and the step running there.
    if (state == CONN_CONNECTED || state == CONN_CONNECTING) {
        boost::asio::dispatch(io, step);
    } else {
        boost::asio::post(io, step);
    }
}

template <class T>
void RPCConnection::callBack(unsigned seq, unsigned char result, const char* data, int len) {
    if (result != 0) {
        callBack(seq, static_cast<eReason>(result), ProtoMsgPtr(), true);
        return;
    }
    if (!calls.contains(seq)) {
        // Late, duplicate or unmatched: nobody waits for it, so skip the parse.
        callBack(seq, REASON_OK, ProtoMsgPtr(), true);
        return;
    }
    std::shared_ptr<T> msg = std::make_shared<T>();
    // Whatever parsed is delivered; the completion tolerates missing fields.
    msg->ParsePartialFromArray(data, len);
    callBack(seq, REASON_OK, msg, true);
}

template <class T>
void RPCConnection::OnCall(unsigned cmd, unsigned seq, const char* data, int len) {
    EventFunc handler;
    if (!events.findEvent(cmd, handler)) return;  // dropped, never answered
    std::shared_ptr<T> msg = std::make_shared<T>();
    msg->ParsePartialFromArray(data, len);
    ReplyFunc reply = boost::bind(&RPCConnection::Response, boost::placeholders::_1,
                                  static_cast<int>(cmd), static_cast<uint32_t>(seq),
                                  RPCConnectionWeakPtr(shared_from_this()));
    handler(shared_from_this(), msg, reply);
}
