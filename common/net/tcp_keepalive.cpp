#include "net/tcp_keepalive.h"

#include <algorithm>
#include <cerrno>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

bool setInt(int fd, int level, int name, int value, boost::system::error_code& ec) {
    if (::setsockopt(fd, level, name, &value, sizeof(value)) == 0) return true;
    ec.assign(errno, boost::system::system_category());
    return false;
}

}  // namespace

tcp_keepalive tcp_keepalive::forDeadAfter(int seconds) {
    seconds = std::min(std::max(seconds, kMinDeadAfterSec), kMaxDeadAfterSec);
    const int k = std::max(2, (seconds - 1) / 2);
    tcp_keepalive out;
    // A few probes rather than one: a single lost probe must not end a live link.
    out.intervalSec = std::max(1, k / 4);
    out.probes = std::min(3, std::max(1, (k - 1) / out.intervalSec));
    out.idleSec = k - out.probes * out.intervalSec;
    out.userTimeoutMs = static_cast<unsigned>(k) * 1000u;
    return out;
}

bool tcp_keepalive::apply(int fd, boost::system::error_code& ec) const {
    ec.clear();
    if (!setInt(fd, SOL_SOCKET, SO_KEEPALIVE, 1, ec)) return false;
#ifdef TCP_KEEPIDLE
    if (!setInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, idleSec, ec)) return false;
#endif
#ifdef TCP_KEEPINTVL
    if (!setInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, intervalSec, ec)) return false;
#endif
#ifdef TCP_KEEPCNT
    if (!setInt(fd, IPPROTO_TCP, TCP_KEEPCNT, probes, ec)) return false;
#endif
#ifdef TCP_USER_TIMEOUT
    if (!setInt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(userTimeoutMs), ec)) {
        return false;
    }
#endif
    return true;
}
