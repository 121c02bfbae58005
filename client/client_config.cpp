#include "client_config.h"

client_config::client_config() : gatesvrport(0), relay_splice(1) {}

bool client_config::reloadConfig() {
    if (!config_base::reloadConfig()) return false;
    auto section = config_tree.get_child_optional(
        boost::property_tree::ptree::path_type("server", '\0'));
    if (!section || section->empty()) {
        last_error = config_path + ": no [server] section with keys";
        return false;
    }
    gatesvrport = readInt(*section, "gatesvrport", 7777);
    gatesvrip = readText(*section, "gatesvrip");
    local_relayip = readText(*section, "local_relayip");
    gate_tls = readTls(*section, "gate");
    relay_tls = readTls(*section, "relay");
    listen_ip = readText(*section, "listen_ip");
    metrics_listen = readText(*section, "metrics_listen");
    relay_splice = readInt(*section, "relay_splice", 1);
    return true;
}

tls_settings client_config::readTls(const boost::property_tree::ptree& section,
                                    const std::string& prefix) {
    tls_settings tls;
    tls.enabled = readInt(section, (prefix + "_tls").c_str(), 0) != 0;
    tls.ca_file = readText(section, (prefix + "_ca_file").c_str());
    tls.server_name = readText(section, (prefix + "_server_name").c_str());
    tls.cert_file = readText(section, (prefix + "_cert_file").c_str());
    tls.key_file = readText(section, (prefix + "_key_file").c_str());
    return tls;
}
