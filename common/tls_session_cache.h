#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <openssl/ssl.h>

// The TLS sessions of one client context, kept per peer so that the next connection
// to that peer resumes instead of making a full handshake (one round trip and the
// certificate checks fewer, and no public-key operation on either side):
//
//   connection 1 ── full handshake ──> peer ── NewSessionTicket ──> put(endpoint)
//   connection 2 ── take(endpoint) ──> ClientHello with the ticket ──> resumed
//
// The endpoint key names the peer as the connection names it (the name its
// certificate was checked against, the host and the port), so a session is only
// ever offered where the same check was passed. The cache belongs to one client
// context, that is to one trust store and one client certificate: a reload that
// changes them makes a new context with an empty cache.
//
// A TLS 1.3 ticket is used once (take() removes it; the peer sends a fresh one on
// every connection); a TLS 1.2 session stays until it expires or is pushed out.
// Bounded: a few sessions per endpoint (the oldest go), a number of endpoints (the
// least recently used go). Expired sessions, and those OpenSSL no longer resumes
// (their connection ended without close_notify), are dropped when met.
//
// A resumption trusts the certificate checks of the full handshake it descends
// from, however many resumptions lie between (each TLS 1.3 one brings a fresh
// ticket, and OpenSSL dates every ticket from its own arrival). So each session
// carries that handshake's verification: when it was made, and the earliest
// notAfter of the chain it verified. A session is not offered once that chain has
// expired, nor once the verification is older than fullHandshakeEvery (RFC 8446,
// 4.6.1): the peer's certificate is then looked at again.
//
// A fatal alert on a connection, sent or received (a certificate that fails
// verification, a client certificate the peer refuses, which under TLS 1.3 shows
// only after the handshake), drops every session of its endpoint; so does forget().
// A connection that was under way then keeps nothing it receives afterwards: its
// ticket would bring back what was just dropped.
//
// OpenSSL side: install() on the context turns on client-side caching without
// OpenSSL's own store and has new sessions (TLS 1.3 tickets arrive after the
// handshake, with the first read) handed to the cache named by the connection, and
// its alerts watched; offer() names it on a connection and sets the session to
// resume.
//
// Threading: every member may be called from any thread (one mutex). The sessions
// are reference-counted by OpenSSL: the cache holds one reference per session kept.
class tls_session_cache : public std::enable_shared_from_this<tls_session_cache> {
public:
    struct limits {
        // Enough tickets for a burst of new tunnels to one relay: each connection
        // takes one before its handshake and gets its fresh one back only after it.
        std::size_t perEndpoint = 32;
        std::size_t endpoints = 32;
        // The longest a verification is trusted by resumptions: past it, a full
        // handshake.
        std::time_t fullHandshakeEvery = 24 * 3600;
        // What the two bounds above are measured by; empty: the system's clock.
        // Called under the cache's mutex, from whichever thread takes or keeps.
        std::function<std::time_t()> clock;
    };
    // The full handshake a session descends from.
    struct verification {
        std::time_t at = 0;
        // The earliest notAfter of the chain verified then.
        std::time_t notAfter = 0;
    };

    static std::shared_ptr<tls_session_cache> create();
    static std::shared_ptr<tls_session_cache> create(const limits& bounds);
    ~tls_session_cache();

    tls_session_cache(const tls_session_cache&) = delete;
    tls_session_cache& operator=(const tls_session_cache&) = delete;

    // Once per client SSL_CTX, before its first connection.
    static void install(SSL_CTX* ctx);
    // Before ssl's handshake: resumes the newest session kept for endpoint, if any,
    // and keeps the sessions this connection receives under endpoint (with
    // ticketsOnly, TLS 1.3 ones only).
    void offer(SSL* ssl, const std::string& endpoint, bool ticketsOnly = false);
    // Drops what is kept for endpoint (its handshake failed: nothing of it is trusted).
    void forget(const std::string& endpoint);

    // A session for endpoint with one reference for the caller, or null; with
    // from, also the verification it rests on.
    SSL_SESSION* take(const std::string& endpoint, verification* from = nullptr);
    // Keeps session under endpoint, resting on verified, taking over one reference.
    void put(const std::string& endpoint, SSL_SESSION* session, const verification& verified);

    std::size_t endpointCount() const;
    std::size_t sessionCount() const;

private:
    explicit tls_session_cache(const limits& bounds);
    static int on_new_session(SSL* ssl, SSL_SESSION* session);
    static void on_info(const SSL* ssl, int where, int value);
    std::time_t now() const;
    // The count of forget() calls so far: a connection's mark of when it began.
    std::uint64_t epoch() const;
    // put() for a connection that began at since: false, keeping nothing, when its
    // endpoint has been forgotten after that.
    bool putSince(const std::string& endpoint, SSL_SESSION* session,
                  const verification& verified, std::uint64_t since);
    // Whether a kept session may no longer be offered.
    bool outlived(const verification& verified, SSL_SESSION* session) const;

    struct kept {
        SSL_SESSION* session;
        verification verified;
    };
    struct entry {
        std::string endpoint;
        std::deque<kept> sessions;  // oldest first
    };
    typedef std::list<entry>::iterator position;
    void drop(position at);

    const limits bounds;
    mutable std::mutex mutex;
    // Most recently used first; index finds an endpoint's entry.
    std::list<entry> entries;
    std::unordered_map<std::string, position> index;
    // When each endpoint was last forgotten (in forget() counts), for the most recent
    // few; of those that no longer fit, the latest such count.
    std::uint64_t forgets = 0;
    std::unordered_map<std::string, std::uint64_t> forgottenAt;
    std::uint64_t forgottenBefore = 0;
};
