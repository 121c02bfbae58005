// The open-file limit of the worker. util::chgFileNum forwards here, so the two
// names share one implementation.
#include "process/server_mgr.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/resource.h>

int server_mgr::chgFileNum(unsigned n) {
    if (n == 0) return 0;

    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        const int err = errno;
        std::printf("ERROR: failed to getrlimit number of files, errno:%d, errormsg:%s", err,
                    std::strerror(err));
        std::fflush(stdout);
        return -1;
    }

    const rlim_t target = static_cast<rlim_t>(n) + 200;
    // RLIM_INFINITY is the largest rlim_t: an unlimited soft limit already suffices.
    if (limit.rlim_cur >= target) return 0;

    limit.rlim_cur = target;
    // Likewise an unlimited hard limit is never lowered here.
    if (limit.rlim_max < target) limit.rlim_max = target;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        const int err = errno;
        std::printf(
            "ERROR: failed to set rlimit for open files. Try running as root or requesting "
            "smaller maxconns value, errno:%d, errormsg:%s",
            err, std::strerror(err));
        std::fflush(stdout);
        return -1;
    }
    return 0;
}
