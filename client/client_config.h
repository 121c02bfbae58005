#pragma once

#include <string>

#include "config_base.h"
#include "singleton.h"

// client.conf: the [default] section of config_base plus [server], which names the gate.
class client_config : public config_base, public Singleton<client_config> {
public:
    client_config();
    bool reloadConfig() override;

    std::string gatesvrip;
    int gatesvrport;
    std::string local_relayip;
};
