#pragma once

#include <string>
#include <vector>

#include "client_config.h"

// What `client -t` checks beyond the file itself: what the service will meet. The
// packaged unit runs the program as its own user, with /root, /home and /run/user
// hidden (ProtectHome=yes), and reads the user name and password from a file of
// root's. A check run by root would pass for folders and files only root can use.
//
//   paths: checked as `checkAs` when it is given, else as `user` when it exists, when
//          the check runs as root (in a child process that has become that user),
//          otherwise as the invoking user; a `checkAs` that does not exist, or that
//          only root could become, is a problem;
//   as the service (the file read is `serviceConfig`, or `user` is checked as):
//          no configured path under a hidden folder, and `credentials` present, a
//          regular file, readable and writable by its owner alone. A missing log
//          folder that is the unit's LogsDirectory= is no problem: systemd makes it.
struct service_check_settings {
    std::string user = "_client";
    // The user the paths are checked as, named by the operator (CLIENT_CHECK_USER);
    // empty: `user`, where it exists.
    std::string checkAs;
    std::string serviceConfig = "/etc/client/client.conf";
    std::string credentials = "/etc/client/credentials";
    std::vector<std::string> hiddenFolders{"/root", "/home", "/run/user"};
    // The unit's LogsDirectory=: made by systemd, for the service's user, at each start.
    std::string logsDirectory = "/var/log/client";

    // The defaults, with checkAs from the environment variable CLIENT_CHECK_USER.
    static service_check_settings fromEnvironment();
};

class service_check {
public:
    struct result {
        // One "<file>[:<line>]: <key>: <reason>" each; any of them fails the check.
        std::vector<std::string> problems;
        // Said, but not failing the check.
        std::vector<std::string> warnings;
        // The user the paths were checked as.
        std::string checkedAs;
        // Whether the service-only checks ran.
        bool asService = false;
    };

    // Runs config.check() as the service's user and adds the service's own checks.
    // Touches no network; makes no file.
    static result run(const client_config& config,
                      const service_check_settings& settings = service_check_settings());
    // The warning for a log folder that does not end with "/" (the stem is then glued
    // to its last part), or empty.
    static std::string logFolderWarning(const client_config& config);
};
