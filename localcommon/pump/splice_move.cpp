#include "pump/splice_move.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/error.hpp>

using boost::system::error_code;

namespace {

// The errors of a splice that mean "not on these descriptors".
bool unsupported(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

error_code lastError() { return error_code(errno, boost::system::system_category()); }

splice_move::result failure(int err) {
    splice_move::result r;
    if (err == EAGAIN) {
        r.what = splice_move::outcome::would_block;
    } else if (unsupported(err)) {
        r.what = splice_move::outcome::unsupported;
    } else {
        r.what = splice_move::outcome::failed;
        r.ec = lastError();
    }
    return r;
}

}  // namespace

splice_move::result splice_move::fill(int socket, const relay_move_cache::pipe& p) {
    for (;;) {
        const ssize_t n = ::splice(socket, nullptr, p.writeEnd(), nullptr,
                                   relay_move_cache::kSpliceMoveSize,
                                   SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n > 0) return result{outcome::moved, static_cast<std::size_t>(n), error_code()};
        if (n == 0) return result{outcome::ended, 0, boost::asio::error::eof};
        if (errno == EINTR) continue;
        return failure(errno);
    }
}

splice_move::result splice_move::empty(const relay_move_cache::pipe& p, int socket) {
    for (;;) {
        const ssize_t n = ::splice(p.readEnd(), nullptr, socket, nullptr, p.held,
                                   SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n > 0) return result{outcome::moved, static_cast<std::size_t>(n), error_code()};
        // A pipe with bytes in it never reads as empty; 0 would mean it broke.
        if (n == 0) return result{outcome::failed, 0, boost::asio::error::broken_pipe};
        if (errno == EINTR) continue;
        return failure(errno);
    }
}

bool splice_move::unload(const relay_move_cache::pipe& p, io_buffer& buf, error_code& ec) {
    const ssize_t got = ::read(p.readEnd(), buf.space(), p.held);
    if (got == static_cast<ssize_t>(p.held)) {
        buf.resize(buf.size() + p.held);
        return true;
    }
    ec = got < 0 ? lastError() : boost::asio::error::broken_pipe;
    return false;
}
