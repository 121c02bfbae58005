#pragma once

#include <boost/system/error_code.hpp>

// How long a connected TCP socket may go without the peer acknowledging before the
// kernel declares it dead: keepalive probes after `idleSec` of silence, every
// `intervalSec`, `probes` of them; and, for data that stays unacknowledged,
// TCP_USER_TIMEOUT. With the defaults a peer that vanishes (no FIN, no RST) is found
// within about 30 seconds whether the link is idle or has data in flight. Heartbeat
// writes alone cannot find it: they complete into the send buffer.
//
// Threading: a value type; apply() touches only the given socket.
struct tcp_keepalive {
    int idleSec = 10;
    int intervalSec = 5;
    int probes = 3;
    unsigned userTimeoutMs = 30000;

    // The gate link's values for a link that must be found dead within `seconds`
    // (5 or more) wherever its silence starts. Linux ends a link whose keepalive
    // probe is out once nothing has come back for the user time-out; but once a
    // write is in flight, probes stop and the user time-out counts from that write.
    // So the worst case is a write (a heartbeat) just before the probes would have
    // ended the link: it then takes probes' time plus the user time-out. Both are
    // set to K = (seconds - 1) / 2 whole seconds (at least 2), leaving a second for
    // the timers' slack: idle + probes * interval = K, user time-out = K.
    static tcp_keepalive forDeadAfter(int seconds);
    // Bounds of forDeadAfter()'s argument (the gate_dead_after setting).
    static constexpr int kMinDeadAfterSec = 5;
    static constexpr int kMaxDeadAfterSec = 3600;

    // Sets SO_KEEPALIVE, TCP_KEEPIDLE, TCP_KEEPINTVL, TCP_KEEPCNT and TCP_USER_TIMEOUT
    // on a socket descriptor (options the platform lacks are skipped). False, with
    // the error of the first option that could not be set.
    bool apply(int fd, boost::system::error_code& ec) const;

    // The same for an Asio socket (anything with native_handle()).
    template <class Socket>
    bool applyTo(Socket& socket, boost::system::error_code& ec) const {
        return apply(static_cast<int>(socket.native_handle()), ec);
    }
};
