#include "fuzz_targets.h"

#include <cstdlib>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "rpc/frame_reader.h"
#include "gate_client_service.h"
#include "gatemessage.pb.h"
#include "rpc/rpc_base.h"
#include "rpc/rpc_connection_probe.h"

namespace {

// The gate's three notices have handlers, as in the client; one of them answers, so
// that responses are framed too. PublicConnRequest has none: parsed and dropped.
RPCBase& events() {
    static RPCBase* table = [] {
        auto* t = new RPCBase();
        t->registerEvent(
            gatecmd::PUSH_MESSAGE, [](const RPCConnectionPtr&, ProtoMsgPtr msg, ReplyFunc reply) {
                auto push = std::dynamic_pointer_cast<GateMessage::PushMessageRequest>(msg);
                if (!push) std::abort();
                auto resp = std::make_shared<GateMessage::PushMessageResponse>();
                resp->set_retsult(0);
                resp->set_description(push->message());  // as long as what came in
                reply(resp);
            });
        t->registerEvent(gatecmd::NOTICE_LOGOUT,
                         [](const RPCConnectionPtr&, ProtoMsgPtr msg, ReplyFunc) {
                             if (!std::dynamic_pointer_cast<GateMessage::NoticeLogoutRequest>(msg))
                                 std::abort();
                         });
        t->registerEvent(
            gatecmd::NOTICE_CLIENT_LISTEN, [](const RPCConnectionPtr&, ProtoMsgPtr msg, ReplyFunc) {
                auto order = std::dynamic_pointer_cast<GateMessage::NoticeClientListenRequest>(msg);
                if (!order) std::abort();
                volatile unsigned port = order->publicport();
                (void)port;
            });
        return t;
    }();
    return *table;
}

// Runs what is ready; a poll that runs out of work leaves the context stopped.
void runReady(boost::asio::io_context& io) {
    io.restart();
    io.poll();
}

}  // namespace

// Input: one byte that varies the read lengths, then the bytes of the gate link. Four
// calls wait for answers (sequence numbers 0 to 3: a login, a StartConnRequest, a
// logout and a command no one knows), so that responses find their callers.
int fuzz_gate_frames(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    unsigned lengths = data[0];
    const char* stream = reinterpret_cast<const char*>(data + 1);
    const size_t total = size - 1;

    boost::asio::io_context io;
    auto conn = std::make_shared<GateClientService>(io, events());
    int completions[4] = {0, 0, 0, 0};
    const unsigned calls[4] = {gatecmd::LOGIN, gatecmd::START_CONN, gatecmd::LOGOUT, 0x7fff0001u};
    for (int i = 0; i < 4; ++i) {
        rpc_connection_probe::invokeCall(
            *conn, std::make_shared<GateMessage::LogoutRequest>(), static_cast<int>(calls[i]),
            [&completions, i](eReason, ProtoMsgPtr msg) {
                ++completions[i];
                if (auto login = std::dynamic_pointer_cast<GateMessage::LoginResponse>(msg)) {
                    volatile size_t n = login->relayip().size() + login->description().size();
                    (void)n;
                }
            },
            nullptr, 20);
    }

    frame_reader reader(GateClientService::kReceiveBufferSize);
    size_t at = 0;
    bool failed = false;
    while (at < total && !failed) {
        const size_t chunk = std::min<size_t>(1 + (lengths % 4096), total - at);
        lengths = lengths * 1103515245u + 12345u;
        size_t used = 0;
        while (used < chunk && !failed) {
            switch (reader.feed(stream + at, chunk, used)) {
                case frame_reader::NEED_MORE:
                    break;
                case frame_reader::FRAME: {
                    const unsigned char code =
                        rpc_connection_probe::dispatchFrame(*conn, reader.header(), reader.body(),
                                                            reader.bodyLen());
                    // Only an unknown request is answered with an error.
                    if (code != 0 && code != REASON_UNKNOWN_COMMAND) std::abort();
                    reader.next();
                    break;
                }
                case frame_reader::TOO_LONG:
                case frame_reader::NO_MEMORY:
                    failed = true;  // the link would be closed here
                    break;
            }
        }
        at += chunk;
        runReady(io);
    }

    // The link stops: every call still waiting completes now, and none ever twice.
    conn->stop(REASON_CLOSED, false);
    runReady(io);
    for (int n : completions) {
        if (n != 1) std::abort();
    }
    return 0;
}
