#pragma once

#include <cstddef>
#include <string>

// The HTTP CONNECT exchange with a proxy, as bytes: the request that asks for a tunnel
// to host:port (with Basic authentication when a user is given), and a reader of the
// proxy's answer head that never asks for a byte past the blank line ending it, so
// that whatever follows (the peer's first bytes) stays in the socket for the tunnel.
// No sockets here: bytes in, verdict out.
//
//     http_connect_codec reply;
//     write(http_connect_codec::request(host, port, user, password));
//     while (reply.feed(bytes read, at most reply.missing()) == need_more) ...
//
// Threading: a value type.
class http_connect_codec {
public:
    enum result { need_more, established, refused, malformed };

    // Longest answer head accepted; a longer one is malformed.
    static const std::size_t kMaxHead = 8192;

    // "CONNECT host:port HTTP/1.1", its Host line and, when user is not empty, a
    // Proxy-Authorization line. An IPv6 host is bracketed.
    static std::string request(const std::string& host, unsigned short port,
                               const std::string& user, const std::string& password);

    http_connect_codec();

    // How many bytes may be read next without passing the end of the head (1 to 4).
    std::size_t missing() const;
    // Takes bytes of the answer. established on a 2xx status, refused on any other
    // status, malformed on a head that is not HTTP or too long; need_more until then.
    result feed(const char* data, std::size_t n);
    // After refused or malformed: why, for the log ("407 Proxy Authentication Required").
    const std::string& reason() const { return why; }
    // The answer's status code, 0 until the status line is complete.
    int status() const { return code; }

private:
    result judge();

    std::string head;
    std::string why;
    int code;
    result state;
};
