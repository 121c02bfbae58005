#pragma once

#include <string>

// The proxy one link goes through, from a setting of the form
//
//     http://[user:password@]host:port      HTTP CONNECT, Basic authentication when given
//     socks5://[user:password@]host:port    SOCKS5, the target sent as an address
//     socks5h://[user:password@]host:port   SOCKS5, the target's name sent for the
//                                           proxy to resolve
//
// An IPv6 proxy address is written in brackets ("http://[::1]:3128"). User and
// password may be percent-encoded; a '%', '/', '?' or '#' inside them, and a ':' in
// the user, must be (an unencoded '@' is read as meant). The password is a secret:
// only redacted() is ever written to a log or a terminal.
//
// Threading: a value type.
struct proxy_settings {
    enum kind_t { none, http, socks5, socks5h };

    kind_t kind = none;
    std::string host;
    unsigned short port = 0;
    std::string user;
    std::string password;

    bool enabled() const { return kind != none; }
    bool operator==(const proxy_settings& o) const {
        return kind == o.kind && host == o.host && port == o.port && user == o.user &&
               password == o.password;
    }
    bool operator!=(const proxy_settings& o) const { return !(*this == o); }
    bool hasCredentials() const { return !user.empty() || !password.empty(); }

    // Reads a setting's text; empty text means no proxy. False, with the reason in
    // error (which never contains the password), when the text is not one of the forms.
    static bool parse(const std::string& text, proxy_settings& out, std::string& error);

    // The setting as it may be shown: "socks5://user:***@host:1080", "http://host:3128".
    std::string redacted() const;
};
