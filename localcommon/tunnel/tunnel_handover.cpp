#include "tunnel/tunnel_handover.h"

#include "process/fd_store_client.h"
#include "process/inherited_fds.h"
#include "tunnel/local_relay_mgr.h"

const char* const tunnel_handover::kStateName = "state";

std::string tunnel_handover::portName(int listenport) {
    return "port-" + std::to_string(listenport);
}

std::string tunnel_handover::tunnelName(std::size_t n, const char* part) {
    return "t" + std::to_string(n) + "-" + part;
}

tunnel_handover::outcome tunnel_handover::handOver(local_relay_mgr&, fd_store_client&) {
    outcome o;
    o.error = "not yet";
    return o;
}

tunnel_handover::outcome tunnel_handover::takeBack(local_relay_mgr&, inherited_fds& from,
                                                   fd_store_client*) {
    from.closeUnclaimed();
    outcome o;
    o.error = "not yet";
    return o;
}
