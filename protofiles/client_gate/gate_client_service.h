#pragma once

#include "rpc/rpc_connection.h"

// Command ids of the gate protocol. A response travels under its request's id with
// the response bit set.
namespace gatecmd {
const unsigned HEARTBEAT = 0;
const unsigned LOGIN = 185398537;                 // LoginRequest / LoginResponse
const unsigned LOGOUT = 228784602;                // LogoutRequest / LogoutResponse
const unsigned START_CONN = 312046722;            // StartConnRequest / StartConnResponse
const unsigned PUSH_MESSAGE = 380950021;          // PushMessageRequest, from the gate
const unsigned NOTICE_LOGOUT = 420797022;         // NoticeLogoutRequest, from the gate
const unsigned PUBLIC_CONN = 566653881;           // PublicConnRequest, from the gate
const unsigned NOTICE_CLIENT_LISTEN = 635103678;  // NoticeClientListenRequest, from the gate
}  // namespace gatecmd

// The client's connection to the gate: an RPCConnection whose processCmd routes the
// gate's command ids to typed call completions and event handlers.
//
// Threading: as RPCConnection; processCmd runs on the connection's thread.
class GateClientService : public RPCConnection {
public:
    static const int kReceiveBufferSize = 4096;

    GateClientService(IOService& io, RPCBase& events, const RPCTimings& timings = RPCTimings());
    ~GateClientService() override;

    unsigned char processCmd(int cmd, bool isResponse, unsigned seq, const char* data, int len,
                             unsigned char result) override;

private:
    // A known id in the wrong direction: the peer broke the protocol; logged and dropped.
    unsigned char dropWrongDirection(int cmd, bool isResponse, unsigned seq);
};
