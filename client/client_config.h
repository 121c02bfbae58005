#pragma once

#include <string>
#include <vector>

#include <boost/optional.hpp>

#include "base/config_base.h"
#include "gate_settings.h"
#include "proxy/proxy_settings.h"
#include "base/singleton.h"
#include "tls/tls_settings.h"

// client.conf: the [default] section of config_base plus [server], which names the gate.
class client_config : public config_base, public Singleton<client_config> {
public:
    client_config();
    bool reloadConfig() override;

    std::string gatesvrip;
    int gatesvrport;
    std::string local_relayip;

    // Optional additions; with none of them given, both links and the mapped ports
    // behave exactly as without them.

    // gate_tls, gate_ca_file, gate_server_name, gate_cert_file, gate_key_file.
    tls_settings gate_tls;
    // relay_tls, relay_ca_file, relay_server_name, relay_cert_file, relay_key_file.
    tls_settings relay_tls;
    // gate_proxy, relay_proxy: http://, socks5:// or socks5h://[user:password@]host:port;
    // none when absent (or unreadable: check() says why).
    proxy_settings gate_proxy;
    proxy_settings relay_proxy;
    // Address the mapped ports are bound to; empty means every IPv4 address.
    std::string listen_ip;
    // host:port of the metrics endpoint; empty means no endpoint.
    std::string metrics_listen;
    // 1 (default): the data phase moves bytes with splice(2) where it can; 0: always
    // through the connection's buffer. Read as a switch.
    int relay_splice;
    // 1: an accepted connection dials the relay while the gate answers its flag call
    // (the record goes out once both are done); 0 (default): the dial waits for the
    // flag. Read as a switch.
    int relay_early_dial;
    // [default] monitor_log: the supervisor's log of a --start run; empty means
    // <executable's directory>/client_monitor.log.
    std::string monitor_log;

    // Everything in the loaded settings that would keep the client from working, beyond
    // what the load put in warnings, one "<path>[:<line>]: <key>: <reason>" each: first
    // the load's errors (TLS switches that do not read, TLS files given with TLS off,
    // bind and metrics addresses that do not parse), then the gate's address and port,
    // TLS files (each readable, then loaded as the link loads them: the CA file into a
    // store, cert and key as a pair that must match), the pid folder and the log
    // folder. Looks at files only; touches no network.
    std::vector<std::string> check() const;
    // Each proxy setting that holds a password while the file is readable by every
    // user, one "<path>:<line>: <key>: <reason>" each (the password itself never).
    // Looks at the file's mode only.
    std::vector<std::string> exposedSecrets() const;
    // What the gate link is made from, as one value.
    gate_settings gate() const;
    // The effective settings, defaults filled in, as "key=value" lines under their
    // section headers.
    std::string effectiveSettings() const;

private:
    // Adds the problems of one link's TLS settings.
    void checkTls(const char* prefix, const tls_settings& tls, std::vector<std::string>& out) const;

    // Reads the five keys of one link's TLS settings, named prefix + "_tls" and so on;
    // a switch that does not read, or a file given with TLS off, goes to errors.
    tls_settings readTls(const boost::property_tree::ptree& section,
                                const std::string& prefix);
};
