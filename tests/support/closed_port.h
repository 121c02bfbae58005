#pragma once

// A loopback port that refuses every connection for as long as the object lives: a
// socket bound to 127.0.0.1 and never listening. Holding the binding is what makes
// it safe under parallel tests: a port bound and released again can be taken by
// another test before this one connects to it.
//
// Threading: one thread at a time.
class ClosedPort {
public:
    ClosedPort();
    ~ClosedPort();

    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;

    unsigned short port() const { return number; }

private:
    int fd;
    unsigned short number;
};
