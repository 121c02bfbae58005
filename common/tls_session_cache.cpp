/*
 * Keeps TLS sessions per endpoint so that a later connection can resume one. install() hooks a
 * context once; offer() then ties each SSL to this cache and a key and hands it a stored session,
 * and OpenSSL's callback brings new sessions back through put(). The entries form a list with the
 * most recently used in front, and index maps each key to its place in the list. Every stored
 * pointer owns one OpenSSL reference, and one mutex guards both containers.
 */
#include "tls_session_cache.h"

#include <ctime>

namespace {

// What a connection tells the new-session callback: whose cache, under which key.
// It lives in the SSL's ex_data and goes with the SSL, so a ticket that arrives late
// still finds its cache alive.
struct connection_slot {
    std::shared_ptr<tls_session_cache> cache;
    std::string endpoint;
    bool ticketsOnly;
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

bool expired(const SSL_SESSION* session) {
    // A session made at 1000 with a timeout of 300 counts as expired from 1300 on.
    return SSL_SESSION_get_time(session) + SSL_SESSION_get_timeout(session) <=
           static_cast<long>(std::time(nullptr));
}

}  // namespace

std::shared_ptr<tls_session_cache> tls_session_cache::create() { return create(limits()); }

std::shared_ptr<tls_session_cache> tls_session_cache::create(const limits& bounds) {
    return std::shared_ptr<tls_session_cache>(new tls_session_cache(bounds));
}

tls_session_cache::tls_session_cache(const limits& bounds_) : bounds(bounds_) {}

tls_session_cache::~tls_session_cache() {
    for (entry& e : entries) {
        for (SSL_SESSION* s : e.sessions) SSL_SESSION_free(s);
    }
}

void tls_session_cache::install(SSL_CTX* ctx) {
    slotIndex();
    // OpenSSL's own client store is never looked up by a client; sessions go to the
    // callback only.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, &tls_session_cache::on_new_session);
}

// The return value settles ownership: 1 keeps the reference OpenSSL passed in, 0 leaves it with
// OpenSSL. So put() must store or free that reference on every path.
int tls_session_cache::on_new_session(SSL* ssl, SSL_SESSION* session) {
    auto* slot = static_cast<connection_slot*>(SSL_get_ex_data(ssl, slotIndex()));
    if (!slot || !SSL_SESSION_is_resumable(session)) return 0;
    if (slot->ticketsOnly && SSL_SESSION_get_protocol_version(session) < TLS1_3_VERSION) return 0;
    slot->cache->put(slot->endpoint, session);
    return 1;
}

void tls_session_cache::offer(SSL* ssl, const std::string& endpoint, bool ticketsOnly) {
    auto* old = static_cast<connection_slot*>(SSL_get_ex_data(ssl, slotIndex()));
    SSL_set_ex_data(ssl, slotIndex(),
                    new connection_slot{shared_from_this(), endpoint, ticketsOnly});
    // Replacing ex_data does not run freeSlot(), so an earlier slot is deleted by hand, once the
    // SSL no longer points to it.
    delete old;
    if (SSL_SESSION* session = take(endpoint)) {
        SSL_set_session(ssl, session);
        // SSL_set_session() takes a reference of its own, so the one from take() is given back.
        SSL_SESSION_free(session);
    }
}

void tls_session_cache::forget(const std::string& endpoint) {
    std::lock_guard<std::mutex> lock(mutex);
    auto found = index.find(endpoint);
    if (found != index.end()) drop(found->second);
}

// Returns a session with a reference the caller must free, or null when nothing usable is kept.
SSL_SESSION* tls_session_cache::take(const std::string& endpoint) {
    std::lock_guard<std::mutex> lock(mutex);
    auto found = index.find(endpoint);
    if (found == index.end()) return nullptr;
    const position at = found->second;
    std::deque<SSL_SESSION*>& kept = at->sessions;
    SSL_SESSION* session = nullptr;
    while (!kept.empty() && !session) {
        SSL_SESSION* newest = kept.back();
        // OpenSSL marks the session of a connection that ended without close_notify
        // as not resumable (it may have been cut short): such a one goes too.
        if (expired(newest) || !SSL_SESSION_is_resumable(newest)) {
            kept.pop_back();
            SSL_SESSION_free(newest);
        } else if (SSL_SESSION_get_protocol_version(newest) >= TLS1_3_VERSION) {
            // A TLS 1.3 ticket is meant for one use: it leaves the cache and its reference passes
            // to the caller. An older session may serve again, so below it stays and gains a
            // second reference.
            kept.pop_back();
            session = newest;
        } else {
            SSL_SESSION_up_ref(newest);
            session = newest;
        }
    }
    if (kept.empty()) {
        drop(at);
    } else {
        // Moving the node by splice leaves its iterator valid, so index needs no update.
        entries.splice(entries.begin(), entries, at);
    }
    return session;
}

void tls_session_cache::put(const std::string& endpoint, SSL_SESSION* session) {
    std::lock_guard<std::mutex> lock(mutex);
    auto found = index.find(endpoint);
    if (found == index.end()) {
        entries.push_front(entry{endpoint, {}});
        index.emplace(endpoint, entries.begin());
        // The back is the endpoint unused for longest. With a bound of 2 and A, then B stored,
        // adding C drops A.
        if (entries.size() > bounds.endpoints) drop(std::prev(entries.end()));
    } else {
        entries.splice(entries.begin(), entries, found->second);
    }
    std::deque<SSL_SESSION*>& kept = entries.front().sessions;
    for (SSL_SESSION* s : kept) {
        if (s == session) {
            // A TLS 1.2 session told again after its resumption: kept once.
            SSL_SESSION_free(session);
            return;
        }
    }
    kept.push_back(session);
    // The oldest is at the front, while take() starts from the back. With a bound of 2, storing
    // S1, S2, S3 leaves S2 and S3, and S3 is offered first.
    if (kept.size() > bounds.perEndpoint) {
        SSL_SESSION_free(kept.front());
        kept.pop_front();
    }
}

// The caller holds the mutex. The index entry goes first because its key is read from the list
// node that the next line destroys.
void tls_session_cache::drop(position at) {
    for (SSL_SESSION* s : at->sessions) SSL_SESSION_free(s);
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
