#include "tunnel/supervisor_ports.h"

#include <unistd.h>

#include "log/loghelper.h"
#include "process/fd_store_client.h"
#include "process/sealed_memfd.h"
#include "process/supervisor_store.h"
#include "tunnel/handover_state.h"
#include "tunnel/tunnel_handover.h"

using loghelper::kv;

namespace {

// A client of its own each time: its count of what was sent bounds one stop, not the
// months of opens and closes of a worker's life (the supervisor's store replaces
// what is stored again under a name).
fd_store_client supervisorStore() {
    return fd_store_client(supervisor_store::workerSocket(), supervisor_store::workerLimit(),
                           false);
}

}  // namespace

bool supervisor_ports::active() { return supervisor_store::workerSocket() >= 0; }

void supervisor_ports::opened(int listenport, int fd, const std::string& user,
                              const std::string& targetIp, int targetPort) {
    if (!active()) return;
    std::lock_guard<std::mutex> lock(mutex);
    std::string error;
    if (!supervisorStore().store(tunnel_handover::portName(listenport), fd, error)) {
        LOG_STMT(Warn, "") << "supervisor_ports|" << kv("listenport", listenport)
                           << kv("err", error)
                           << kv("msg", "not kept by the supervisor: a killed worker closes it");
        return;
    }
    ports[listenport] = port{user, targetIp, targetPort};
    storeState();
}

void supervisor_ports::closed(int listenport) {
    if (!active()) return;
    std::lock_guard<std::mutex> lock(mutex);
    if (ports.erase(listenport) == 0) return;
    std::string error;
    if (!supervisorStore().remove(tunnel_handover::portName(listenport), error)) {
        LOG_STMT(Warn, "") << "supervisor_ports|" << kv("listenport", listenport)
                           << kv("err", error) << kv("msg", "the supervisor still holds it");
    }
    storeState();
}

void supervisor_ports::storeState() {
    handover_state state;
    for (const auto& entry : ports) {
        handover_state::port p;
        p.listenport = entry.first;
        p.user = entry.second.user;
        p.targetIp = entry.second.targetIp;
        p.targetPort = entry.second.targetPort;
        p.fdName = tunnel_handover::portName(entry.first);
        state.ports.push_back(p);
    }
    std::string error;
    const int fd = sealed_memfd::create(tunnel_handover::kStateName, state.encode(), error);
    if (fd < 0 || !supervisorStore().store(tunnel_handover::kStateName, fd, error)) {
        LOG_STMT(Warn, "") << "supervisor_ports|" << kv("err", error)
                           << kv("msg", "ports state not kept: a killed worker's ports close");
    }
    if (fd >= 0) ::close(fd);
}
