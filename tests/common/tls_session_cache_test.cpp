#include "tls_session_cache.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

// The cache's own rules, on sessions made here; that real handshakes resume through
// it, and within which bounds, is shown by the client context's, the dialer's and the
// relay connection's tests.

namespace {

// A session as a handshake leaves it: with an id, so resumable.
SSL_SESSION* session(int version, long age = 0) {
    static unsigned char serial = 0;
    const unsigned char id[4] = {1, 2, 3, ++serial};
    SSL_SESSION* s = SSL_SESSION_new();
    SSL_SESSION_set1_id(s, id, sizeof(id));
    SSL_SESSION_set_protocol_version(s, version);
    SSL_SESSION_set_time(s, static_cast<long>(std::time(nullptr)) - age);
    SSL_SESSION_set_timeout(s, 300);
    return s;
}

// A verification made just now, of a chain good for a day.
tls_session_cache::verification fresh() {
    tls_session_cache::verification v;
    v.at = std::time(nullptr);
    v.notAfter = v.at + 24 * 3600;
    return v;
}

// Takes one session and gives its reference back: whether there was one.
SSL_SESSION* peek(tls_session_cache& cache, const std::string& endpoint) {
    SSL_SESSION* s = cache.take(endpoint);
    if (s) SSL_SESSION_free(s);
    return s;
}

TEST(TlsSessionCache, TicketsAreUsedOnceSessionsUntilTheyExpire) {
    const struct {
        const char* name;
        int version;
        long age;
        int takes;  // how many takes find it
    } cases[] = {
        {"TLS 1.3 ticket", TLS1_3_VERSION, 0, 1},
        {"TLS 1.2 session", TLS1_2_VERSION, 0, 3},
        {"expired TLS 1.2 session", TLS1_2_VERSION, 400, 0},
        {"expired TLS 1.3 ticket", TLS1_3_VERSION, 400, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cache = tls_session_cache::create();
        SSL_SESSION* s = session(c.version, c.age);
        cache->put("relay 443", s, fresh());
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(peek(*cache, "relay 443"), i < c.takes ? s : nullptr) << "take " << i;
        }
        EXPECT_EQ(peek(*cache, "other 443"), nullptr);
        // Nothing left behind of an endpoint whose sessions are gone.
        EXPECT_EQ(cache->endpointCount(), c.takes > 1 ? 1u : 0u);
    }
}

TEST(TlsSessionCache, NewestFirstAndEachSessionOnce) {
    auto cache = tls_session_cache::create();
    SSL_SESSION* older = session(TLS1_3_VERSION);
    SSL_SESSION* newer = session(TLS1_3_VERSION);
    cache->put("relay 443", older, fresh());
    cache->put("relay 443", newer, fresh());
    SSL_SESSION* twelve = session(TLS1_2_VERSION);
    cache->put("gate 443", twelve, fresh());
    // Told again (a resumed TLS 1.2 session): kept once, the extra reference released.
    SSL_SESSION_up_ref(twelve);
    cache->put("gate 443", twelve, fresh());
    EXPECT_EQ(cache->sessionCount(), 3u);
    EXPECT_EQ(peek(*cache, "relay 443"), newer);
    EXPECT_EQ(peek(*cache, "relay 443"), older);
    cache->forget("gate 443");
    EXPECT_EQ(cache->sessionCount(), 0u);
}

TEST(TlsSessionCache, BoundedPerEndpointAndInEndpoints) {
    tls_session_cache::limits bounds;
    bounds.perEndpoint = 2;
    bounds.endpoints = 3;
    auto cache = tls_session_cache::create(bounds);
    for (int i = 0; i < 5; ++i) cache->put("busy 443", session(TLS1_2_VERSION), fresh());
    EXPECT_EQ(cache->sessionCount(), 2u);

    cache->put("a 443", session(TLS1_2_VERSION), fresh());
    cache->put("b 443", session(TLS1_2_VERSION), fresh());
    // "busy" is used again, so "a" is the least recently used when "c" comes.
    ASSERT_NE(peek(*cache, "busy 443"), nullptr);
    cache->put("c 443", session(TLS1_2_VERSION), fresh());
    EXPECT_EQ(cache->endpointCount(), 3u);
    EXPECT_EQ(peek(*cache, "a 443"), nullptr);
    EXPECT_NE(peek(*cache, "busy 443"), nullptr);

    for (int i = 0; i < 1000; ++i) {
        cache->put("host" + std::to_string(i) + " 443", session(TLS1_3_VERSION), fresh());
    }
    EXPECT_EQ(cache->endpointCount(), 3u);
    EXPECT_EQ(cache->sessionCount(), 3u);
    EXPECT_NE(peek(*cache, "host999 443"), nullptr);
}

// However young the session itself, it is not offered once the verification it rests
// on has outlived its chain or the day between full handshakes.
TEST(TlsSessionCache, NotOfferedPastTheVerificationItRestsOn) {
    const std::time_t start = std::time(nullptr);
    const struct {
        const char* name;
        std::time_t verifiedAgo;   // the full handshake, before start
        std::time_t validFor;      // the chain's notAfter, after start
        std::time_t later;         // when the session is asked for, after start
        bool offered;
    } cases[] = {
        {"fresh", 0, 3600, 0, true},
        {"an hour before the chain ends", 0, 7200, 3600, true},
        {"the second the chain ends", 0, 3600, 3600, false},
        {"after the chain ended", 0, 3600, 3601, false},
        {"a verification of almost a day", 0, 7 * 86400, 86399, true},
        {"a verification of a day", 0, 7 * 86400, 86400, false},
        {"a verification older than the session", 86000, 7 * 86400, 400, false},
        {"a clock gone back before the verification", -60, 7 * 86400, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::time_t now = start;
        tls_session_cache::limits bounds;
        bounds.clock = [&now] { return now; };
        auto cache = tls_session_cache::create(bounds);
        tls_session_cache::verification v;
        v.at = start - c.verifiedAgo;
        v.notAfter = start + c.validFor;
        // A TLS 1.2 session stays when taken: the second take asks again.
        SSL_SESSION* s = session(TLS1_2_VERSION);
        cache->put("relay 443", s, v);
        now = start + c.later;
        tls_session_cache::verification told;
        SSL_SESSION* taken = cache->take("relay 443", &told);
        EXPECT_EQ(taken, c.offered ? s : nullptr);
        if (taken) {
            EXPECT_EQ(told.at, v.at);
            EXPECT_EQ(told.notAfter, v.notAfter);
            SSL_SESSION_free(taken);
        } else {
            EXPECT_EQ(cache->sessionCount(), 0u) << "an outlived session is let go";
        }
    }
    // The product's bound is a day.
    EXPECT_EQ(tls_session_cache::limits().fullHandshakeEvery, 24 * 3600);
}

}  // namespace
