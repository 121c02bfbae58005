#pragma once

// A TCP socket bound to 127.0.0.1 at a port the kernel picks, the one way the tests'
// own peers and placeholders make their sockets.

// Returns the socket (its port in port), listening with that backlog, or only bound
// when backlog is negative; flags are added to its type (SOCK_CLOEXEC, SOCK_NONBLOCK).
// Throws std::runtime_error, naming who, when the socket cannot be made.
int bindLoopback(int backlog, int flags, unsigned short& port, const char* who);
