#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

// The addresses of relay host names, so that tunnels do not each pay a lookup: a
// name is resolved at most once per `ttl` (30 s), and again after a connect to it
// failed (the relay may have moved). Numeric addresses never come here.
//
//     auto addresses = cache.lookup(name, port);   // empty: resolve (the dialer does)
//     ... connected: cache.store(name, port, resolved);  failed: cache.forget(name, port);
//
// Threading: shared by the tunnels of every thread of the listener manager's pool;
// one mutex guards the map.
class relay_name_cache {
public:
    typedef std::chrono::steady_clock clock;
    typedef boost::asio::ip::tcp::endpoint endpoint;

    explicit relay_name_cache(clock::duration ttl = std::chrono::seconds(30),
                              std::size_t maxNames = 64);

    // The addresses stored for name:port less than ttl before now; empty otherwise.
    std::vector<endpoint> lookup(const std::string& name, unsigned short port,
                                 clock::time_point now = clock::now());
    // Keeps the addresses a resolve gave (nothing when empty). Past maxNames, the
    // oldest entry makes room.
    void store(const std::string& name, unsigned short port, const std::vector<endpoint>& addresses,
               clock::time_point now = clock::now());
    // Forgets name:port: the next tunnel resolves it again.
    void forget(const std::string& name, unsigned short port);

    // Lookups answered from the cache, and lookups that found nothing fresh.
    std::size_t hits() const;
    std::size_t misses() const;

private:
    struct entry {
        std::vector<endpoint> addresses;
        clock::time_point resolvedAt;
    };
    typedef std::pair<std::string, unsigned short> key;

    const clock::duration ttl;
    const std::size_t maxNames;
    mutable std::mutex mutex;
    std::map<key, entry> entries;
    std::size_t hitCount;
    std::size_t missCount;
};
