#pragma once

#include <string>
#include <vector>

class client_config;

// A reload of client.conf in a running client (SIGHUP, or `client --reload`): reads
// the file again and, when it passes the configuration check, applies the log level
// and hands the rest to client_mgr::apply(); otherwise logs every problem and keeps
// the running settings. One Info line says what changed, "none" when nothing did.
//
// Threading: main thread only; the worker's main loop calls reload() when the signal
// flag is set, never the signal handler.
class config_reloader {
public:
    // Starts from the settings the client was started with.
    explicit config_reloader(const client_config& started);

    // True when the file was applied (also when nothing changed); false when refused.
    bool reload();
    // The problems that refused the last reload; empty after one that was applied.
    const std::vector<std::string>& refusal() const { return problems; }

private:
    const std::string path;
    int logLevel;
    std::vector<std::string> problems;
};
