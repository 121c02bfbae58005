#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The SOCKS5 exchange with a proxy (RFC 1928, with the user/password method of
// RFC 1929), as bytes. No sockets here: each message is built as a string, and each
// answer judged from exactly its own bytes, so the caller reads no further than the
// answer and the tunnel's first bytes stay in the socket.
//
//     client                         proxy
//     greeting (methods)       ->
//                              <-    method (2 bytes)
//     [user/password           ->
//                              <-    status (2 bytes)]
//     connect (address|name)   ->
//                              <-    reply (5 bytes tell its length, 10/22/7+n)
//
// Threading: stateless.
class socks5_codec {
public:
    enum result { ok, refused, malformed };

    // Bytes of the method answer and of the password answer.
    static const std::size_t kMethodReplyLen = 2;
    static const std::size_t kPasswordReplyLen = 2;
    // Bytes of the connect reply that tell its whole length.
    static const std::size_t kReplyHeadLen = 5;

    // Offers "no authentication", or only user/password when credentials are given
    // (a proxy must not let such a client in unauthenticated by choice).
    static std::string greeting(bool withPassword);
    // The proxy's choice of method (2 bytes); why says what went wrong.
    static result methodReply(const unsigned char* p, bool withPassword, std::string& why);
    // The RFC 1929 request; false when user or password is longer than 255 bytes.
    static bool passwordRequest(const std::string& user, const std::string& password,
                                std::string& out);
    static result passwordReply(const unsigned char* p, std::string& why);
    // CONNECT to host:port. byName: host goes as a domain name (the proxy resolves
    // it); otherwise host must be a numeric IPv4 or IPv6 address. False, with why,
    // when host cannot be sent that way.
    static bool connectRequest(const std::string& host, unsigned short port, bool byName,
                               std::string& out, std::string& why);
    // The whole reply's length, from its first kReplyHeadLen bytes; 0 when its
    // address type is unknown (malformed).
    static std::size_t connectReplyLength(const unsigned char* head);
    // The whole reply: ok when the proxy connected; refused with its reply code's text.
    static result connectReply(const unsigned char* p, std::size_t n, std::string& why);
    // RFC 1928's text of a reply code.
    static std::string replyText(uint8_t code);
};
