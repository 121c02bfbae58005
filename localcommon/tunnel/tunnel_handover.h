#pragma once

#include <cstddef>
#include <string>

class fd_store_client;
class inherited_fds;
class local_relay_mgr;

// Hands the ports and live plain tunnels of this instance to a store at its stop,
// and takes them back from what the store gives the next instance at its start.
// The store is the service manager's (systemd's file-descriptor store) or the
// client's own supervisor: both speak fd_store_client's protocol and give the
// descriptors back as inherited_fds.
//
// What goes to the store, each under its own name:
//
//   "port-<listenport>"   a listening socket
//   "0", "1", ... "_."    a tunnel's local socket, its relay socket, the pipe
//   "000" ... (1-3 chars) holding bytes towards the relay and the one from it (only
//                         where bytes are held), numbered in turn; the state says
//                         which is which (short: LISTEN_FDNAMES must pass exec)
//   "state"               a sealed memfd: the handover_state, which says what each
//                         name is
//
// First the ports stop accepting (their queues keep what connects meanwhile) and the
// connections accepted last get up to 2 s to become tunnels in their data phase. Then
// never more than the store's limit: the ports and the state first, then the
// tunnels, longest-lived first, each whole or not at all. A tunnel that does not fit,
// or cannot be carried at all (TLS: its state lives in user space; one still setting
// up or already ending), ends as it does at any stop, and the count is logged.
//
// At the start, each descriptor is checked against its name and the state (a port is
// a listening TCP socket bound to its port; a tunnel's socket a connected TCP socket,
// its pipe a pipe); what does not match is closed and logged. The tunnels resume at
// once (they need no gate), the ports are adopted, and every name taken back is
// removed from the store (FDSTOREREMOVE=1), so that a tunnel's end reaches its peer
// when it comes instead of the store holding its socket open. A state of an unknown
// version is refused: everything inherited is then closed (the tunnels' sockets with
// a reset), and the ports open again on the gate's orders, as at any start.
//
// Threading: the main thread, at the stop (after the main loop) and at the start
// (before the first login is requested).
class tunnel_handover {
public:
    struct outcome {
        std::size_t ports = 0;
        std::size_t tunnels = 0;
        // Tunnels that could have been carried but did not fit within the limit.
        std::size_t leftOut = 0;
        // Tunnels that cannot be carried (TLS, setting up, ending).
        std::size_t notCarried = 0;
        // Accepted connections and tunnels still waiting for the gate's flag or the
        // relay's handshake when the stop's wait for them ended.
        std::size_t unsettled = 0;
        // Descriptors sent to the store (ports, sockets, pipes, the state).
        std::size_t descriptors = 0;
        bool ok = false;
        std::string error;
    };

    // The stop: freezes what can be carried and hands it to store. What is not
    // handed over is left to mgr's end, as at any stop.
    static outcome handOver(local_relay_mgr& mgr, fd_store_client& store);

    // The start: takes back what from holds; names taken back are removed from
    // remover's store (null: not asked). Whatever is left in from is closed.
    static outcome takeBack(local_relay_mgr& mgr, inherited_fds& from,
                            fd_store_client* remover);

    // The store names (see above).
    static std::string portName(int listenport);
    static std::string tunnelName(std::size_t n);  // the n-th tunnel descriptor
    static const char* const kStateName;
};
