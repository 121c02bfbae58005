#include "net/tcp_keepalive.h"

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
