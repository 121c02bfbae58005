#include "gate_client_service.h"

#include "gatemessage.pb.h"
#include "log/loghelper.h"

using loghelper::kv;

GateClientService::GateClientService(IOService& io, RPCBase& events, const RPCTimings& timings)
    : RPCConnection(io, kReceiveBufferSize, events, timings) {}

GateClientService::~GateClientService() = default;

unsigned char GateClientService::processCmd(int cmd, bool isResponse, unsigned seq,
                                            const char* data, int len, unsigned char result) {
    using namespace GateMessage;
    switch (static_cast<unsigned>(cmd)) {
        // A heartbeat needs no handling in either direction, so it is accepted without a look at
        // isResponse or the payload.
        case gatecmd::HEARTBEAT:
            return 0;

        // Calls made by this client: only their responses are expected.
        case gatecmd::LOGIN:
            // The direction is checked before callBack because seq alone would not tell the two
            // apart: a LOGIN request with seq 5 must not complete the client's own call 5.
            if (!isResponse) return dropWrongDirection(cmd, isResponse, seq);
            callBack<LoginResponse>(seq, result, data, len);
            return 0;
        case gatecmd::LOGOUT:
            if (!isResponse) return dropWrongDirection(cmd, isResponse, seq);
            callBack<LogoutResponse>(seq, result, data, len);
            return 0;
        case gatecmd::START_CONN:
            if (!isResponse) return dropWrongDirection(cmd, isResponse, seq);
            callBack<StartConnResponse>(seq, result, data, len);
            return 0;

        // Events initiated by the gate: only requests are expected; never answered here.
        case gatecmd::PUSH_MESSAGE:
            // The mirror of the check above: a response under an event's id must not be parsed as
            // a request and raise an event.
            if (isResponse) return dropWrongDirection(cmd, isResponse, seq);
            OnCall<PushMessageRequest>(static_cast<unsigned>(cmd), seq, data, len);
            return 0;
        case gatecmd::NOTICE_LOGOUT:
            if (isResponse) return dropWrongDirection(cmd, isResponse, seq);
            OnCall<NoticeLogoutRequest>(static_cast<unsigned>(cmd), seq, data, len);
            return 0;
        case gatecmd::PUBLIC_CONN:
            if (isResponse) return dropWrongDirection(cmd, isResponse, seq);
            OnCall<PublicConnRequest>(static_cast<unsigned>(cmd), seq, data, len);
            return 0;
        case gatecmd::NOTICE_CLIENT_LISTEN:
            if (isResponse) return dropWrongDirection(cmd, isResponse, seq);
            OnCall<NoticeClientListenRequest>(static_cast<unsigned>(cmd), seq, data, len);
            return 0;

        default:
            // An unknown id in a response still completes its call, with a null message because no
            // type is known to parse the data into. Callers therefore have to cope with a result
            // that has no message.
            if (isResponse) {
                // Completes the matching call, if any, with the result byte alone.
                callBack(seq, static_cast<eReason>(result), ProtoMsgPtr(), true);
                return 0;
            }
            LOG_STMT(Warn, "") << "processCmd|" << kv("cmd", cmd) << kv("seq", seq)
                               << kv("peerip", peerAddress())
                               << kv("msg", "unknown command, answered with an error");
            return REASON_UNKNOWN_COMMAND;
    }
}

// Returns 0, as for a handled command, so the peer's mistake is not reported as
// REASON_UNKNOWN_COMMAND. The arguments serve only the log line.
unsigned char GateClientService::dropWrongDirection(int cmd, bool isResponse, unsigned seq) {
    LOG_STMT(Error, "") << "processCmd|" << kv("cmd", cmd) << kv("isresponse", isResponse)
                        << kv("seq", seq) << kv("peerip", peerAddress())
                        << kv("msg", "command in the wrong direction, dropped");
    return 0;
}
