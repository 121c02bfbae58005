#pragma once

// Reads back the keepalive options of a socket, to check what tcp_keepalive set.

#include <ostream>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "net/tcp_keepalive.h"

namespace sockopt {

struct Keepalive {
    int enabled = -1;
    int idle = -1;
    int interval = -1;
    int probes = -1;
    int userTimeoutMs = -1;
    bool operator==(const Keepalive& o) const {
        return enabled == o.enabled && idle == o.idle && interval == o.interval &&
               probes == o.probes && userTimeoutMs == o.userTimeoutMs;
    }
};

inline std::ostream& operator<<(std::ostream& os, const Keepalive& k) {
    return os << "{on=" << k.enabled << " idle=" << k.idle << " intvl=" << k.interval
              << " cnt=" << k.probes << " user=" << k.userTimeoutMs << "}";
}

inline int get(int fd, int level, int name) {
    int v = -1;
    socklen_t len = sizeof(v);
    // An option that cannot be read gives -1, which no time or probe count above zero equals.
    if (::getsockopt(fd, level, name, &v, &len) != 0) return -1;
    return v;
}

inline Keepalive keepalive(int fd) {
    Keepalive k;
    // Folded to 0 or 1, to match the 1 that expected() sets.
    k.enabled = get(fd, SOL_SOCKET, SO_KEEPALIVE) ? 1 : 0;
    k.idle = get(fd, IPPROTO_TCP, TCP_KEEPIDLE);
    k.interval = get(fd, IPPROTO_TCP, TCP_KEEPINTVL);
    k.probes = get(fd, IPPROTO_TCP, TCP_KEEPCNT);
    // The kernel counts this one in milliseconds but idle and interval in seconds: 30000 here
    // lasts as long as an idle of 30.
    k.userTimeoutMs = get(fd, IPPROTO_TCP, TCP_USER_TIMEOUT);
    return k;
}

inline Keepalive expected(const tcp_keepalive& s) {
    Keepalive k;
    k.enabled = 1;
    k.idle = s.idleSec;
    k.interval = s.intervalSec;
    k.probes = s.probes;
    k.userTimeoutMs = static_cast<int>(s.userTimeoutMs);
    return k;
}

}  // namespace sockopt
