#include "config_reloader.h"

#include <vector>

#include "client_config.h"
#include "client_mgr.h"
#include "loghelper.h"

namespace {

// Yields "a,b" for two names and "none" for an empty list, so the log fields made from it are not
// blank.
std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : ",") + name;
    return text.empty() ? "none" : text;
}

}  // namespace

config_reloader::config_reloader(const client_config& started)
    : path(started.config_path), logLevel(started.log_level) {}

bool config_reloader::reload() {
    client_config next;
    problems.clear();
    if (!next.initConfig(path)) {
        problems.push_back(next.last_error.empty() ? path + ": cannot be loaded" : next.last_error);
    } else {
        // The same judgement as `client -t`: what would stop a start stops a reload.
        problems = next.warnings;
        const std::vector<std::string> more = next.check();
        problems.insert(problems.end(), more.begin(), more.end());
    }
    if (!problems.empty()) {
        LOG_STMT(Error, "") << "reload|" << loghelper::kv("file", path)
                            << loghelper::kv("problems", problems.size())
                            << loghelper::kv("msg", "refused, the running settings stay");
        for (const std::string& problem : problems) {
            LOG_STMT(Error, "") << "reload|" << loghelper::kv("problem", problem);
        }
        return false;
    }

    std::vector<std::string> needsRestart;
    std::vector<std::string> changed = Singleton<client_mgr>::instance().apply(
        client_mgr::configured(next), next.gate(), needsRestart);
    loghelper::Severity_Level threshold = loghelper::Info;
    const bool levelChanged = next.log_level != logLevel;
    if (levelChanged) {
        changed.insert(changed.begin(), "log_level");
        loghelper::thresholdFor(next.log_level, threshold);  // checked above
        // The line below is written at Info: a lower threshold is set after it.
        if (threshold >= loghelper::Info) loghelper::setThreshold(threshold);
        logLevel = next.log_level;
    }
    LOG_STMT(Info, "") << "reload|" << loghelper::kv("changed", joined(changed))
                       << loghelper::kv("needs_restart", joined(needsRestart))
                       << loghelper::kv("msg", changed.empty() ? "nothing changed" : "applied");
    if (levelChanged && threshold < loghelper::Info) loghelper::setThreshold(threshold);
    return true;
}
