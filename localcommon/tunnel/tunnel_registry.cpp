#include "tunnel/tunnel_registry.h"

#include <boost/asio/dispatch.hpp>

#include "stats/client_stats.h"
#include "tunnel/local_relay_connection.h"
#include "tunnel/local_relay_pair.h"
#include "log/loghelper.h"

using boost::system::error_code;
using loghelper::kv;

namespace {

// From the end of a burst to giving its memory back.
const std::chrono::seconds kTrimDelay(2);

}  // namespace

tunnel_registry::tunnel_registry(client_stats& stats_, IOService& trimContext)
    : stats(stats_), current(std::make_shared<const tunnel_settings>()), trimTimer(trimContext) {}

std::shared_ptr<local_relay_pair> tunnel_registry::add(const std::string& connflag,
                                                       std::shared_ptr<local_relay_pair> pair) {
    std::lock_guard<std::mutex> lock(mutex);
    std::shared_ptr<local_relay_pair>& slot = pairs[connflag];
    slot.swap(pair);
    stats.setTunnelsOpen(pairs.size());
    trimmer.update(pairs.size());
    return pair;
}

void tunnel_registry::noticeStopped(const std::string& key, const std::string& connflag) {
    LOG_STMT(Info, key) << "noticeStopped|" << kv("connflag", loghelper::masked);
    stats.tunnelEnded();
    bool trimNow = false;
    {
        std::shared_ptr<local_relay_pair> gone;
        std::lock_guard<std::mutex> lock(mutex);
        auto it = pairs.find(connflag);
        // A newer tunnel may have taken over the flag; its entry stays.
        if (it != pairs.end() && it->second->getKey() == key) {
            gone.swap(it->second);
            pairs.erase(it);
            stats.setTunnelsOpen(pairs.size());
            trimNow = trimmer.update(pairs.size());
        }
    }
    // A burst of tunnels has ended: what it left in the allocator goes back, once
    // the connections still finishing (partners, grace periods) are gone too.
    if (trimNow) {
        boost::asio::dispatch(trimTimer.get_executor(), [this] {
            trimTimer.expires_after(kTrimDelay);
            trimTimer.async_wait([](const error_code& ec) {
                if (!ec) burst_trim::trim();
            });
        });
    }
}

bool tunnel_registry::lingerStarted(const std::shared_ptr<local_relay_connection>& conn) {
    std::lock_guard<std::mutex> lock(mutex);
    if (closing) return false;
    lingering[conn.get()] = lingerer{conn, conn->getKey(), clock::now()};
    return true;
}

void tunnel_registry::lingerEnded(const local_relay_connection* conn) {
    std::lock_guard<std::mutex> lock(mutex);
    lingering.erase(conn);
}

std::shared_ptr<local_relay_pair> tunnel_registry::take(const std::string& connflag) {
    std::shared_ptr<local_relay_pair> taken;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = pairs.find(connflag);
    if (it == pairs.end()) return taken;
    taken.swap(it->second);
    pairs.erase(it);
    stats.setTunnelsOpen(pairs.size());
    trimmer.update(pairs.size());
    return taken;
}

std::size_t tunnel_registry::tunnelCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return pairs.size();
}

std::size_t tunnel_registry::lingeringCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return lingering.size();
}

std::shared_ptr<const tunnel_settings> tunnel_registry::settings() {
    std::lock_guard<std::mutex> lock(mutex);
    return current;
}

void tunnel_registry::changeSettings(const std::function<void(tunnel_settings&)>& change) {
    std::lock_guard<std::mutex> lock(mutex);
    auto next = std::make_shared<tunnel_settings>(*current);
    change(*next);
    current = std::move(next);
}

void tunnel_registry::walk(const tunnel_visitor& tunnel, const lingerer_visitor& lingerer) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& entry : pairs) tunnel(entry.first, *entry.second);
    for (const auto& entry : lingering) {
        lingerer(entry.second.key, entry.second.since, entry.second.conn);
    }
}

tunnel_registry::remains tunnel_registry::close() {
    remains left;
    std::lock_guard<std::mutex> lock(mutex);
    closing = true;
    left.pairs.swap(pairs);
    for (const auto& entry : lingering) left.lingering[entry.first] = entry.second.conn;
    lingering.clear();
    return left;
}
