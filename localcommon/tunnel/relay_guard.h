#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "net/endpoint_allow_list.h"

class client_stats;

// Where a relay side may connect. The gate names the relay endpoint; this client
// refuses an address of it that lies outside relay_allow (when the setting is given),
// or that is one of its own listening ports (the relay side would be accepted as a
// new local connection, whose tunnel goes to the same place, until no descriptor is
// left). A numeric endpoint is judged before its tunnel is made; a name after its
// lookup, address by address, as the dialer would try them: the refused ones are
// skipped, and with none left the tunnel is refused.
//
// A refusal is counted per tunnel; the operator's Error line names the endpoint once
// per login (newLogin() starts the next round), so that a gate sending every tunnel
// to a forbidden place leaves one line, not one per connection. Skipped addresses of
// a name that still had an allowed one are a Warn line, once per login too.
//
// Threading: judge() may be called from any thread (the own-port test is the
// listener manager's, which guards itself); refused(), skipped() and newLogin() too:
// mutex guards `reported`.
class relay_guard {
public:
    typedef boost::asio::ip::tcp::endpoint endpoint;
    enum class verdict { allowed, not_allowed, own_port };
    // Whether address is one of this client's listening ports.
    typedef std::function<bool(const endpoint&)> port_test;

    relay_guard(client_stats& stats, port_test ownPort);

    relay_guard(const relay_guard&) = delete;
    relay_guard& operator=(const relay_guard&) = delete;

    // One address of the relay endpoint, against allow (null or empty: no list) and
    // this client's ports.
    verdict judge(const endpoint_allow_list* allow, const endpoint& address) const;
    // A login succeeded: the next refusal of each endpoint is logged again.
    void newLogin();
    // The tunnel key is refused: relay ("host:port" as the gate named it) has no address
    // it may go to; addresses lists those judged, why the verdict that decided.
    void refused(const std::string& key, const std::string& relay, const std::string& addresses,
                 verdict why);
    // The tunnel key goes on without addresses of relay that were refused (why).
    void skipped(const std::string& key, const std::string& relay, const std::string& addresses,
                 verdict why);

    static const char* name(verdict v);

private:
    // True the first time this login that what happened to relay is told.
    bool firstThisLogin(const std::string& what);

    client_stats& stats;
    const port_test ownPort;
    std::mutex mutex;
    // What was logged since the last login.
    std::set<std::string> reported;
};
