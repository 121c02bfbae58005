#pragma once

#include <string>

#include "rpc/RPCInvokerBase.h"
#include "call_recorder.h"
#include "gate_client_service.h"
#include "rpc/rpc_connection.h"
#include "sync_list.h"
#include "tls/tls_settings.h"

class GatePeer;

// The client's side of a gate link under test: an invoker running GateClientService
// to a gate, plain or over TLS, directly or through a proxy, that records its
// connects, its calls' completions and the gate's pushed messages.
//
// Threading: the recorders guard themselves; the invoker runs its own thread.
class GateTestLink {
public:
    // To peer, with TLS settings s.
    GateTestLink(GatePeer& peer, const tls_settings& s, const RPCTimings& timings);
    GateTestLink(GatePeer& peer, const tls_settings& s);
    // To host:port, with TLS when s is given, through proxy when it is not empty.
    GateTestLink(const std::string& host, unsigned short port, const tls_settings* s,
                 const std::string& proxy = "");

    // Starts the link, logs in through it and checks that the gate's answer came back.
    void loginWorks(GatePeer& gate);

    CallRecorder calls;
    SyncList<int> connected;
    SyncList<std::string> pushed;
    RPCInvokerBase<GateClientService> invoker;

private:
    void setUp(const tls_settings* s, const std::string& proxy);
};
