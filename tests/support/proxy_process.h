#pragma once

// Real proxy servers from Debian packages, started by a test on loopback with a
// configuration the test writes, and stopped again with the object:
//   tinyproxy  (HTTP CONNECT, optionally Basic authentication)
//   microsocks (SOCKS5, optionally user/password)
// The port a proxy listens on is read back from the kernel (/proc/net/tcp and the
// process's descriptors), never assumed: microsocks binds port 0 itself; tinyproxy
// cannot, so it is told a number from portForTheClient() and, when it fails to bind
// it (taken meanwhile), the next one is tried.

#include <sys/types.h>

#include <string>
#include <vector>

class proxy_process {
public:
    enum kind_t { tinyproxy, microsocks };

    // Starts the proxy; user empty: no authentication. Throws std::runtime_error with
    // the proxy's own output when it cannot be started.
    proxy_process(kind_t kind, const std::string& user = "", const std::string& password = "");
    ~proxy_process();
    proxy_process(const proxy_process&) = delete;
    proxy_process& operator=(const proxy_process&) = delete;

    unsigned short port() const { return boundPort; }
    // What the proxy wrote on its standard streams and in its log.
    std::string output() const;

private:
    void spawn(const std::vector<std::string>& args);
    void stop();
    // The port of a listening socket the process holds (wanted, when not 0); 0 when
    // the process ends first or nothing shows within 10 s.
    unsigned short waitListening(unsigned short wanted);

    std::string dir;
    pid_t pid;
    unsigned short boundPort;
};
