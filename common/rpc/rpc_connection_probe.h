#pragma once

#include <cstdint>

#include "rpc/msg_header.h"
#include "rpc/rpc_connection.h"

// Reaches the two steps of an RPCConnection that its socket and its thread normally
// drive, so that a fuzz target or a test can feed it whole frames and give it calls
// to wait for, with no socket and no thread. Run where the connection's thread would:
// on the thread that runs (or polls) its context.
class rpc_connection_probe {
public:
    // One whole frame, as the read loop hands it over: processCmd, and the error
    // response it asks for (requests only). Returns processCmd's code.
    static unsigned char dispatchFrame(RPCConnection& conn, const _MsgHeader& header,
                                       const char* body, uint32_t len) {
        return conn.dispatchFrame(header, body, len);
    }
    // A call recorded and queued at once, whatever the link's state.
    static void invokeCall(RPCConnection& conn, const ProtoMsgPtr& request, int cmd,
                           const CallResponseFunc& fn, IOService* ctx, int timeout) {
        conn.invokeCall(request, cmd, fn, ctx, timeout);
    }
};
