#pragma once

#include <string>

#include "config_base.h"
#include "singleton.h"
#include "tls_settings.h"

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
    // Address the mapped ports are bound to; empty means every IPv4 address.
    std::string listen_ip;
    // host:port of the metrics endpoint; empty means no endpoint.
    std::string metrics_listen;
    // 1 (default): the data phase moves bytes with splice(2) where it can; 0: always
    // through the connection's buffer.
    int relay_splice;

private:
    // Reads the five keys of one link's TLS settings, named prefix + "_tls" and so on.
    static tls_settings readTls(const boost::property_tree::ptree& section,
                                const std::string& prefix);
};
