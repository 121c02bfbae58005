#include "closed_port.h"

#include <unistd.h>

#include "loopback_socket.h"

ClosedPort::ClosedPort() : fd(-1), number(0) { fd = bindLoopback(-1, 0, number, "ClosedPort"); }

ClosedPort::~ClosedPort() { ::close(fd); }
