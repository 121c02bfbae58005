/*
 * Binds a loopback socket to a port the kernel picks, reads that port back, and keeps the
 * descriptor open until destruction without ever listening on it.
 */
#include "closed_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

ClosedPort::ClosedPort() : fd(::socket(AF_INET, SOCK_STREAM, 0)), number(0) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // A constructor that throws runs no destructor, so the descriptor has to be closed here.
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("cannot bind a loopback port");
    }
    number = ntohs(addr.sin_port);
}

ClosedPort::~ClosedPort() { ::close(fd); }
