#include "relay/relay_name_cache.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

typedef std::pair<std::string, unsigned short> name_key;

struct waiter {
    IOService* io;
    dial_names::answer_type answer;
};

}  // namespace

struct relay_name_cache::shared_state {
    struct entry {
        std::vector<endpoint> addresses;  // the resolver's order
        endpoint preferred;               // the one that worked; unspecified: none
        bool hasPreferred = false;
        clock::time_point resolvedAt;
    };

    shared_state(clock::duration ttl_, std::size_t maxNames_, std::size_t maxLookups_,
                 resolve_function resolve_)
        : ttl(ttl_), maxNames(maxNames_), maxLookups(std::max<std::size_t>(1, maxLookups_)),
          resolve(std::move(resolve_)) {}

    const clock::duration ttl;
    const std::size_t maxNames;
    const std::size_t maxLookups;
    const resolve_function resolve;

    std::mutex mutex;
    std::map<name_key, entry> entries;
    // Names being looked up, with the tunnels waiting for each; queued: not yet on a
    // thread (all maxLookups busy).
    std::map<name_key, std::vector<waiter>> inFlight;
    std::deque<name_key> queued;
    std::size_t threads = 0;
    bool closed = false;
    std::size_t hitCount = 0;
    std::size_t missCount = 0;
    std::size_t joinCount = 0;

    // Under mutex: the fresh addresses of k in the order to try, or empty.
    std::vector<endpoint> fresh(const name_key& k, clock::time_point now) {
        auto it = entries.find(k);
        if (it == entries.end() || now - it->second.resolvedAt >= ttl) return {};
        std::vector<endpoint> order = it->second.addresses;
        if (it->second.hasPreferred) {
            auto p = std::find(order.begin(), order.end(), it->second.preferred);
            if (p != order.end()) std::rotate(order.begin(), p, p + 1);
        }
        return order;
    }

    // Under mutex.
    void keep(const name_key& k, const std::vector<endpoint>& addresses, clock::time_point now) {
        if (addresses.empty()) return;
        if (entries.size() >= maxNames && entries.count(k) == 0) {
            auto oldest = std::min_element(entries.begin(), entries.end(),
                                           [](const auto& a, const auto& b) {
                                               return a.second.resolvedAt < b.second.resolvedAt;
                                           });
            entries.erase(oldest);
        }
        entry e;
        e.addresses = addresses;
        e.resolvedAt = now;
        entries[k] = e;
    }
};

relay_name_cache::relay_name_cache(clock::duration ttl, std::size_t maxNames,
                                   std::size_t maxLookups, resolve_function resolve)
    : state(std::make_shared<shared_state>(ttl, maxNames, maxLookups, std::move(resolve))) {}

relay_name_cache::~relay_name_cache() {
    std::lock_guard<std::mutex> lock(state->mutex);
    // Lookups still running finish on their own threads and find nobody to tell.
    state->closed = true;
    state->inFlight.clear();
    state->queued.clear();
}

std::vector<relay_name_cache::endpoint> relay_name_cache::systemResolve(const std::string& name,
                                                                        unsigned short port,
                                                                        error_code& ec) {
    asio::io_context local;
    asio::ip::tcp::resolver resolver(local);
    std::vector<endpoint> out;
    for (const auto& e : resolver.resolve(name, std::to_string(port),
                                          asio::ip::tcp::resolver::numeric_service, ec)) {
        out.push_back(e.endpoint());
    }
    return out;
}

std::vector<relay_name_cache::endpoint> relay_name_cache::lookup(const std::string& name,
                                                                 unsigned short port,
                                                                 clock::time_point now) {
    std::lock_guard<std::mutex> lock(state->mutex);
    std::vector<endpoint> found = state->fresh(name_key(name, port), now);
    ++(found.empty() ? state->missCount : state->hitCount);
    return found;
}

void relay_name_cache::store(const std::string& name, unsigned short port,
                             const std::vector<endpoint>& addresses, clock::time_point now) {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->keep(name_key(name, port), addresses, now);
}

void relay_name_cache::forget(const std::string& name, unsigned short port) {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->entries.erase(name_key(name, port));
}

void relay_name_cache::lookup(IOService& io, const std::string& name, unsigned short port,
                              answer_type answer) {
    const name_key k(name, port);
    std::lock_guard<std::mutex> lock(state->mutex);
    std::vector<endpoint> found = state->fresh(k, clock::now());
    if (!found.empty()) {
        ++state->hitCount;
        asio::post(io, [answer = std::move(answer), found = std::move(found)] {
            answer(error_code(), found);
        });
        return;
    }
    auto flying = state->inFlight.find(k);
    if (flying != state->inFlight.end()) {
        ++state->joinCount;
        flying->second.push_back(waiter{&io, std::move(answer)});
        return;
    }
    ++state->missCount;
    state->inFlight[k].push_back(waiter{&io, std::move(answer)});
    state->queued.push_back(k);
    if (state->threads < state->maxLookups) {
        ++state->threads;
        // Detached: a lookup cannot be interrupted, and nothing should wait for one
        // that hangs (the process's end least of all). It holds the state alone.
        std::thread(&relay_name_cache::runLookups, state).detach();
    }
}

void relay_name_cache::runLookups(const std::shared_ptr<shared_state>& state) {
    std::unique_lock<std::mutex> lock(state->mutex);
    while (!state->queued.empty()) {
        const name_key k = state->queued.front();
        state->queued.pop_front();
        lock.unlock();
        error_code ec;
        std::vector<endpoint> addresses = state->resolve(k.first, k.second, ec);
        if (!ec && addresses.empty()) ec = asio::error::host_not_found;
        lock.lock();
        if (!ec && !state->closed) state->keep(k, addresses, clock::now());
        std::vector<waiter> waiting;
        auto flying = state->inFlight.find(k);
        if (flying != state->inFlight.end()) {
            waiting = std::move(flying->second);
            state->inFlight.erase(flying);
        }
        // Posted under the lock: the cache's end (which takes it) cannot pass between
        // finding the waiters and telling them.
        for (waiter& w : waiting) {
            asio::post(*w.io, [answer = std::move(w.answer), ec, addresses] {
                answer(ec, addresses);
            });
        }
    }
    --state->threads;
}

void relay_name_cache::attempted(const std::string& name, unsigned short port,
                                 const endpoint& address, bool worked) {
    std::lock_guard<std::mutex> lock(state->mutex);
    auto it = state->entries.find(name_key(name, port));
    if (it == state->entries.end()) return;
    shared_state::entry& e = it->second;
    if (worked) {
        if (std::find(e.addresses.begin(), e.addresses.end(), address) == e.addresses.end()) return;
        e.preferred = address;
        e.hasPreferred = true;
    } else if (e.hasPreferred && e.preferred == address) {
        e.hasPreferred = false;
    }
}

void relay_name_cache::unreachable(const std::string& name, unsigned short port) {
    forget(name, port);
}

std::size_t relay_name_cache::hits() const {
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->hitCount;
}

std::size_t relay_name_cache::misses() const {
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->missCount;
}

std::size_t relay_name_cache::joined() const {
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->joinCount;
}
