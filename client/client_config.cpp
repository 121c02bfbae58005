#include "client_config.h"

client_config::client_config() : gatesvrport(0) {}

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
    return true;
}
