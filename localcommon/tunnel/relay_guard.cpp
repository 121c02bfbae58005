#include "tunnel/relay_guard.h"

#include "log/loghelper.h"
#include "stats/client_stats.h"

using loghelper::kv;

relay_guard::relay_guard(client_stats& stats_, port_test ownPort_)
    : stats(stats_), ownPort(std::move(ownPort_)) {}

relay_guard::verdict relay_guard::judge(const endpoint_allow_list* allow,
                                        const endpoint& address) const {
    if (ownPort && ownPort(address)) return verdict::own_port;
    if (allow && !allow->empty() && !allow->allows(address)) return verdict::not_allowed;
    return verdict::allowed;
}

void relay_guard::newLogin() {
    std::lock_guard<std::mutex> lock(mutex);
    reported.clear();
}

bool relay_guard::firstThisLogin(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    return reported.insert(what).second;
}

void relay_guard::refused(const std::string& key, const std::string& relay,
                          const std::string& addresses, verdict why) {
    if (why == verdict::own_port) {
        // Every such tunnel is a loop that was about to start: one line each, as for a
        // numeric endpoint.
        stats.relayLoopRefused();
        LOG_STMT(Error, key) << "relayRefused|" << kv("relay", relay)
                             << kv("addresses", addresses) << kv("reason", name(why))
                             << kv("msg", "relay endpoint is one of this client's ports");
        return;
    }
    stats.relayNotAllowed();
    LOG_STMT(Info, key) << "relayRefused|" << kv("relay", relay) << kv("reason", name(why));
    if (!firstThisLogin(std::string("refused ") + relay)) return;
    LOG_STMT(Error, "") << "relayRefused|" << kv("relay", relay) << kv("addresses", addresses)
                        << kv("reason", name(why))
                        << kv("msg", "the gate's relay endpoint is outside relay_allow: its "
                                     "tunnels are refused");
}

void relay_guard::skipped(const std::string& key, const std::string& relay,
                          const std::string& addresses, verdict why) {
    if (!firstThisLogin(std::string("skipped ") + relay)) return;
    LOG_STMT(Warn, key) << "relaySkipped|" << kv("relay", relay) << kv("addresses", addresses)
                        << kv("reason", name(why))
                        << kv("msg", "addresses of the relay endpoint that are not tried");
}

const char* relay_guard::name(verdict v) {
    switch (v) {
        case verdict::allowed: return "allowed";
        case verdict::not_allowed: return "not_allowed";
        case verdict::own_port: return "own_port";
    }
    return "unknown";
}
