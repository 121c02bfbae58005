#pragma once

#include <map>
#include <mutex>
#include <string>

// Under the client's own supervisor (--start), the supervisor keeps a copy of each
// listening port from the moment it opens until a listen order closes it, with a
// state that names them (tunnel_handover's "state", holding the ports alone): a
// worker that dies (killed, crashed, stopped by the watchdog) leaves its ports
// listening, the connections made meanwhile wait in their queues, and the next worker
// takes the ports back (tunnel_handover::takeBack) instead of binding them again. A
// handover at a stop replaces that state with the whole one. Elsewhere (in the
// foreground, under systemd) it does nothing: a service manager's store is given the
// ports only at a stop.
//
// Threading: called on the gate link's thread (the listen orders); the lock keeps the
// table and the messages of two calls from interleaving.
class supervisor_ports {
public:
    // Whether this process is a worker of the supervisor, with a store to keep ports in.
    static bool active();
    // The port listenport listens on fd (still the caller's) for user, towards
    // targetIp:targetPort: the supervisor keeps a copy.
    void opened(int listenport, int fd, const std::string& user, const std::string& targetIp,
                int targetPort);
    // The port was closed by an order: the supervisor lets its copy go.
    void closed(int listenport);

private:
    struct port {
        std::string user;
        std::string targetIp;
        int targetPort = 0;
    };
    // The state of the ports kept, for the next worker; under mutex.
    void storeState();

    std::mutex mutex;
    std::map<int, port> ports;
};
