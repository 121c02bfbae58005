/*
 * Keeps resolved endpoints per name and port in a bounded map, with one mutex over the map and
 * both counters. An entry's age is judged only when it is looked up, so a stale one stays in the
 * map until it is stored again, forgotten or evicted.
 */
#include "relay_name_cache.h"

#include <algorithm>

relay_name_cache::relay_name_cache(clock::duration ttl_, std::size_t maxNames_)
    : ttl(ttl_), maxNames(maxNames_), hitCount(0), missCount(0) {}

std::vector<relay_name_cache::endpoint> relay_name_cache::lookup(const std::string& name,
                                                                 unsigned short port,
                                                                 clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = entries.find(key(name, port));
    // The limit is exclusive: with a ttl of 30 s, an entry 29 s old is a hit and one exactly 30 s
    // old is a miss.
    if (it == entries.end() || now - it->second.resolvedAt >= ttl) {
        ++missCount;
        return std::vector<endpoint>();
    }
    ++hitCount;
    return it->second.addresses;
}

void relay_name_cache::store(const std::string& name, unsigned short port,
                             const std::vector<endpoint>& addresses, clock::time_point now) {
    if (addresses.empty()) return;
    std::lock_guard<std::mutex> lock(mutex);
    // Refreshing a key already held needs no room, so a full map evicts only for a new one, after
    // a scan of all entries.
    if (entries.size() >= maxNames && entries.count(key(name, port)) == 0) {
        auto oldest = std::min_element(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
            return a.second.resolvedAt < b.second.resolvedAt;
        });
        entries.erase(oldest);
    }
    entries[key(name, port)] = entry{addresses, now};
}

void relay_name_cache::forget(const std::string& name, unsigned short port) {
    std::lock_guard<std::mutex> lock(mutex);
    entries.erase(key(name, port));
}

std::size_t relay_name_cache::hits() const {
    std::lock_guard<std::mutex> lock(mutex);
    return hitCount;
}

std::size_t relay_name_cache::misses() const {
    std::lock_guard<std::mutex> lock(mutex);
    return missCount;
}
