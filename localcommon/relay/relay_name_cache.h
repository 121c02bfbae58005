#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "dial/dial_names.h"

// The addresses of relay and proxy host names, so that tunnels do not each pay a
// lookup: a name is resolved at most once per `ttl` (30 s), and again after a dial
// to it reached none of its addresses (the relay may have moved). Numeric addresses
// never come here.
//
//   tunnel ─┐                       ┌─ lookup thread: getaddrinfo("relay.example")
//   tunnel ─┼─> lookup(name) ──> one lookup in flight per name ──> answer posted to
//   tunnel ─┘   (fresh: at once)    (the others wait for it)        each tunnel's io
//
// Lookups run on a few threads of the cache's own (at most maxLookups at once), not
// on the I/O contexts' single resolver threads: a name whose server is slow holds up
// one thread, never the lookups of other names. Each tunnel still waits no longer
// than its own resolve deadline (the dialer's).
//
// RFC 8305 prefers the address that worked: the address a dial connected to goes
// first for the next tunnels, until a connect to it fails; then the resolver's
// order holds again.
//
// Threading: shared by the tunnels of every thread of the listener manager's pool
// and by the lookup threads; one mutex, in the shared state, guards the entries,
// the lookups in flight and the counters. The lookup threads hold that state, not
// the cache, so a lookup still running when the cache goes ends harmlessly (its
// waiters are dropped with the cache).
class relay_name_cache : public dial_names {
public:
    typedef std::chrono::steady_clock clock;
    typedef boost::asio::ip::tcp::endpoint endpoint;
    // Resolves name:port on the calling (lookup) thread; blocking is its job.
    typedef std::function<std::vector<endpoint>(const std::string& name, unsigned short port,
                                                boost::system::error_code& ec)>
        resolve_function;

    explicit relay_name_cache(clock::duration ttl = std::chrono::seconds(30),
                              std::size_t maxNames = 64, std::size_t maxLookups = 4,
                              resolve_function resolve = systemResolve);
    ~relay_name_cache() override;

    relay_name_cache(const relay_name_cache&) = delete;
    relay_name_cache& operator=(const relay_name_cache&) = delete;

    // The addresses stored for name:port less than ttl before now, the one that
    // worked last first; empty otherwise.
    std::vector<endpoint> lookup(const std::string& name, unsigned short port,
                                 clock::time_point now = clock::now());
    // Keeps the addresses a resolve gave, in its order (nothing when empty). Past
    // maxNames, the oldest entry makes room.
    void store(const std::string& name, unsigned short port, const std::vector<endpoint>& addresses,
               clock::time_point now = clock::now());
    // Forgets name:port: the next tunnel resolves it again.
    void forget(const std::string& name, unsigned short port);

    // dial_names: a fresh entry at once, else the lookup in flight for the name
    // (started when there is none). The answer is posted to io.
    void lookup(IOService& io, const std::string& name, unsigned short port,
                answer_type answer) override;
    void attempted(const std::string& name, unsigned short port, const endpoint& address,
                   bool worked) override;
    void unreachable(const std::string& name, unsigned short port) override;

    // Lookups answered from the cache, lookups that found nothing fresh (each of
    // those through lookup(io, ..) started a lookup), and tunnels that waited for a
    // lookup another had started.
    std::size_t hits() const;
    std::size_t misses() const;
    std::size_t joined() const;

    // The system's resolver (getaddrinfo), addresses in its order.
    static std::vector<endpoint> systemResolve(const std::string& name, unsigned short port,
                                               boost::system::error_code& ec);

private:
    struct shared_state;
    static void runLookups(const std::shared_ptr<shared_state>& state);

    std::shared_ptr<shared_state> state;
};
