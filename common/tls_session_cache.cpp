#include "tls_session_cache.h"

#include <openssl/x509.h>

#include <algorithm>

namespace {

// What a connection tells the callbacks: whose cache, under which key, and the
// verification of the session it offered (a resumption inherits it). It lives in the
// SSL's ex_data and goes with the SSL, so a ticket that arrives late still finds its
// cache alive.
struct connection_slot {
    std::shared_ptr<tls_session_cache> cache;
    std::string endpoint;
    bool ticketsOnly;
    std::uint64_t since;
    bool offered;
    tls_session_cache::verification resumed;
};

// OpenSSL calls this when an SSL is freed. An SSL that had no slot gives a null ptr, which delete
// accepts.
void freeSlot(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
    delete static_cast<connection_slot*>(ptr);
}

int slotIndex() {
    // Registered once for the process: a second registration would give another number, and slots
    // stored under the first would not be found.
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, &freeSlot);
    return index;
}

connection_slot* slotOf(const SSL* ssl) {
    return static_cast<connection_slot*>(SSL_get_ex_data(ssl, slotIndex()));
}

// OpenSSL's own lifetime of the session, on the clock OpenSSL dated it by.
bool expired(const SSL_SESSION* session) {
    // A session made at 1000 with a timeout of 300 counts as expired from 1300 on.
    return SSL_SESSION_get_time(session) + SSL_SESSION_get_timeout(session) <=
           static_cast<long>(std::time(nullptr));
}

bool notAfterOf(const X509* cert, std::time_t& out) {
    std::tm tm{};
    if (!cert || ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) != 1) return false;
    out = ::timegm(&tm);
    return true;
}

// The verification this connection's full handshake made, or false when there is
// none to rest a session on.
bool verifiedBy(SSL* ssl, std::time_t now, tls_session_cache::verification& out) {
    if (SSL_get_verify_result(ssl) != X509_V_OK) return false;
    out.at = now;
    bool any = false;
    // The chain as verified (to the trust anchor): an intermediate or the authority
    // may expire before the peer's own certificate.
    if (STACK_OF(X509)* chain = SSL_get0_verified_chain(ssl)) {
        for (int i = 0; i < sk_X509_num(chain); ++i) {
            std::time_t t;
            if (!notAfterOf(sk_X509_value(chain, i), t)) return false;
            out.notAfter = any ? std::min(out.notAfter, t) : t;
            any = true;
        }
    }
    if (!any) any = notAfterOf(SSL_get0_peer_certificate(ssl), out.notAfter);
    return any;
}

}  // namespace

std::shared_ptr<tls_session_cache> tls_session_cache::create() { return create(limits()); }

std::shared_ptr<tls_session_cache> tls_session_cache::create(const limits& bounds) {
    return std::shared_ptr<tls_session_cache>(new tls_session_cache(bounds));
}

tls_session_cache::tls_session_cache(const limits& bounds_) : bounds(bounds_) {}

tls_session_cache::~tls_session_cache() {
    for (entry& e : entries) {
        for (const kept& k : e.sessions) SSL_SESSION_free(k.session);
    }
}

void tls_session_cache::install(SSL_CTX* ctx) {
    slotIndex();
    // OpenSSL's own client store is never looked up by a client; sessions go to the
    // callback only.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, &tls_session_cache::on_new_session);
    SSL_CTX_set_info_callback(ctx, &tls_session_cache::on_info);
}

std::time_t tls_session_cache::now() const {
    return bounds.clock ? bounds.clock() : std::time(nullptr);
}

int tls_session_cache::on_new_session(SSL* ssl, SSL_SESSION* session) {
    connection_slot* slot = slotOf(ssl);
    if (!slot || !SSL_SESSION_is_resumable(session)) return 0;
    if (slot->ticketsOnly && SSL_SESSION_get_protocol_version(session) < TLS1_3_VERSION) return 0;
    verification verified;
    if (SSL_session_reused(ssl)) {
        // No certificate was looked at on this connection: the ticket rests on the
        // handshake the offered session rested on, not on this one.
        if (!slot->offered) return 0;
        verified = slot->resumed;
    } else if (!verifiedBy(ssl, slot->cache->now(), verified)) {
        return 0;
    }
    return slot->cache->putSince(slot->endpoint, session, verified, slot->since) ? 1 : 0;
}

void tls_session_cache::on_info(const SSL* ssl, int where, int value) {
    if ((where & SSL_CB_ALERT) == 0 || (value >> 8) != SSL3_AL_FATAL) return;
    if (connection_slot* slot = slotOf(ssl)) slot->cache->forget(slot->endpoint);
}

void tls_session_cache::offer(SSL* ssl, const std::string& endpoint, bool ticketsOnly) {
    connection_slot* old = slotOf(ssl);
    auto* slot =
        new connection_slot{shared_from_this(), endpoint, ticketsOnly, epoch(), false, {}};
    SSL_set_ex_data(ssl, slotIndex(), slot);
    delete old;
    if (SSL_SESSION* session = take(endpoint, &slot->resumed)) {
        slot->offered = true;
        SSL_set_session(ssl, session);
        SSL_SESSION_free(session);
    }
}

void tls_session_cache::forget(const std::string& endpoint) {
    std::lock_guard<std::mutex> lock(mutex);
    forgottenAt[endpoint] = ++forgets;
    if (forgottenAt.size() > bounds.endpoints) {
        auto oldest = std::min_element(
            forgottenAt.begin(), forgottenAt.end(),
            [](const std::pair<const std::string, std::uint64_t>& a,
               const std::pair<const std::string, std::uint64_t>& b) { return a.second < b.second; });
        forgottenBefore = oldest->second;
        forgottenAt.erase(oldest);
    }
    auto found = index.find(endpoint);
    if (found != index.end()) drop(found->second);
}

std::uint64_t tls_session_cache::epoch() const {
    std::lock_guard<std::mutex> lock(mutex);
    return forgets;
}

bool tls_session_cache::outlived(const verification& verified, SSL_SESSION* session) const {
    const std::time_t t = now();
    // OpenSSL marks the session of a connection that ended without close_notify
    // as not resumable (it may have been cut short): such a one goes too.
    return expired(session) || !SSL_SESSION_is_resumable(session) || t >= verified.notAfter ||
           t - verified.at >= bounds.fullHandshakeEvery || t < verified.at;
}

SSL_SESSION* tls_session_cache::take(const std::string& endpoint, verification* from) {
    std::lock_guard<std::mutex> lock(mutex);
    auto found = index.find(endpoint);
    if (found == index.end()) return nullptr;
    const position at = found->second;
    std::deque<kept>& sessions = at->sessions;
    SSL_SESSION* session = nullptr;
    while (!sessions.empty() && !session) {
        const kept newest = sessions.back();
        if (outlived(newest.verified, newest.session)) {
            sessions.pop_back();
            SSL_SESSION_free(newest.session);
            continue;
        }
        if (SSL_SESSION_get_protocol_version(newest.session) >= TLS1_3_VERSION) {
            sessions.pop_back();
        } else {
            SSL_SESSION_up_ref(newest.session);
        }
        session = newest.session;
        if (from) *from = newest.verified;
    }
    if (sessions.empty()) {
        drop(at);
    } else {
        entries.splice(entries.begin(), entries, at);
    }
    return session;
}

void tls_session_cache::put(const std::string& endpoint, SSL_SESSION* session,
                            const verification& verified) {
    putSince(endpoint, session, verified, UINT64_MAX);
}

bool tls_session_cache::putSince(const std::string& endpoint, SSL_SESSION* session,
                                 const verification& verified, std::uint64_t since) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto forgotten = forgottenAt.find(endpoint);
    // Whether one that no longer fits was this endpoint is not known: kept out too.
    if ((forgotten != forgottenAt.end() && forgotten->second > since) || forgottenBefore > since) {
        return false;
    }
    auto found = index.find(endpoint);
    if (found == index.end()) {
        entries.push_front(entry{endpoint, {}});
        index.emplace(endpoint, entries.begin());
        if (entries.size() > bounds.endpoints) drop(std::prev(entries.end()));
    } else {
        entries.splice(entries.begin(), entries, found->second);
    }
    std::deque<kept>& sessions = entries.front().sessions;
    for (const kept& k : sessions) {
        if (k.session == session) {
            // A TLS 1.2 session told again after its resumption: kept once, on the
            // verification it was first kept with.
            SSL_SESSION_free(session);
            return true;
        }
    }
    sessions.push_back(kept{session, verified});
    if (sessions.size() > bounds.perEndpoint) {
        SSL_SESSION_free(sessions.front().session);
        sessions.pop_front();
    }
    return true;
}

void tls_session_cache::drop(position at) {
    for (const kept& k : at->sessions) SSL_SESSION_free(k.session);
    index.erase(at->endpoint);
    entries.erase(at);
}

std::size_t tls_session_cache::endpointCount() const {
    std::lock_guard<std::mutex> lock(mutex);
    return entries.size();
}

std::size_t tls_session_cache::sessionCount() const {
    std::lock_guard<std::mutex> lock(mutex);
    std::size_t n = 0;
    // Expired sessions count too, until take() comes across them.
    for (const entry& e : entries) n += e.sessions.size();
    return n;
}
