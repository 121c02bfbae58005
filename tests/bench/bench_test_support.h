#pragma once

// A loopback listener for the benchmark peers' tests: stands in for the target of a
// tunnel, and hands each accepted connection to the test as a TestSocket.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include "test_socket.h"

class TestListener {
public:
    TestListener() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        ::listen(fd, 64);
        socklen_t len = sizeof(addr);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    ~TestListener() { ::close(fd); }
    TestListener(const TestListener&) = delete;
    TestListener& operator=(const TestListener&) = delete;

    // The next connection, or null when none arrives within timeout.
    std::unique_ptr<TestSocket> accept(
        std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return nullptr;
        const int conn = ::accept(fd, nullptr, nullptr);
        if (conn < 0) return nullptr;
        return std::unique_ptr<TestSocket>(new TestSocket(conn, TestSocket::Adopt()));
    }

    unsigned short port = 0;

private:
    int fd = -1;
};
