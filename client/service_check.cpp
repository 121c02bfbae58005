/*
 * Judges a configuration as the service would meet it and returns problems, warnings and the user
 * the paths were checked as. run() first picks that user, then calls config.check() either in this
 * process or in a forked child that has become the user and sends its findings back through a
 * pipe. The log folder warning is added in both cases, and a check that does not count as the
 * service's ends there. Otherwise complaints about a log folder systemd has yet to make are taken
 * out, and hidden folders and the credentials file are looked at.
 */
#include "service_check.h"

#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/locale/encoding_utf.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string narrow(const std::wstring& w) {
    return boost::locale::conv::utf_to_utf<char>(w.data(), w.data() + w.size());
}

// A path that cannot be resolved, such as a missing file, comes back as given, so two equal
// spellings still compare equal.
std::string canonical(const std::string& path) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) return path;
    return resolved;
}

// The lines a child process that has become pw writes after running check(); a
// failure to become that user is itself the one problem returned.
std::vector<std::string> checkAsUser(const passwd& pw, const client_config& config) {
    // Copied out at once: pw_name points into storage that a later user lookup may overwrite, and
    // config.check() runs before the last use of the name.
    const std::string name = pw.pw_name;
    const uid_t uid = pw.pw_uid;
    const gid_t gid = pw.pw_gid;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return {"cannot check as user " + name + ": " + std::strerror(errno)};
    }
    // Output still buffered here would be copied into the child by fork() and could come out
    // twice.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return {"cannot check as user " + name + ": " + std::strerror(errno)};
    }
    if (child == 0) {
        ::close(fds[0]);
        std::string out;
        // The order matters: setuid() gives up root, which the two group calls need. Called as
        // root it also sets the real and saved ids, so the child cannot turn back before the
        // check.
        if (::initgroups(name.c_str(), gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
            out = "cannot check as user " + name + ": " + std::strerror(errno) + "\n";
        } else {
            // The newline is the only separator on the pipe; the parent splits on it.
            for (const std::string& problem : config.check()) out += problem + "\n";
        }
        std::size_t done = 0;
        // write() may take only part of the text or be interrupted, so done moves on by what was
        // really written.
        while (done < out.size()) {
            const ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buf[4096];
    // Reads to the end of the pipe, which comes only because the parent closed its own write end
    // above. Reading has to come before waitpid(): a child with more text than the pipe holds
    // would block in write() and never exit.
    for (;;) {
        const ssize_t n = ::read(fds[0], buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    std::vector<std::string> lines;
    std::string::size_type from = 0;
    // "a\nb\n" gives the lines "a" and "b"; a tail without a newline is dropped.
    for (std::string::size_type end; (end = text.find('\n', from)) != std::string::npos;
         from = end + 1) {
        lines.push_back(text.substr(from, end - from));
    }
    // A child ended by a signal leaves the lines it had already sent; this one is added to them,
    // so a check cut short cannot pass for an empty list.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        lines.push_back("cannot check as user " + name + ": the check did not finish");
    }
    return lines;
}

// The hidden folder path lies in, or empty.
std::string hiddenBy(const std::string& path, const std::vector<std::string>& hidden) {
    for (const std::string& folder : hidden) {
        // The added "/" keeps the match to whole folder names: with "/home", "/home/x" matches and
        // "/homes/x" does not.
        if (path == folder || path.compare(0, folder.size() + 1, folder + "/") == 0) return folder;
    }
    return std::string();
}

}  // namespace

std::string service_check::logFolderWarning(const client_config& config) {
    const std::string dir = narrow(config.log_dir_path_linux);
    // An empty folder gets no warning, as there is no last part for the file name to be glued to.
    // "/var/log/app" with the name "x" would give /var/log/appx.log.*.
    if (dir.empty() || dir.back() == '/') return std::string();
    return config.config_path + ": log_dir_path_linux: \"" + dir +
           "\" does not end with \"/\": the log files are named " + dir +
           narrow(config.log_file_name) + ".log.*; end it with \"/\" unless that name is meant";
}

service_check_settings service_check_settings::fromEnvironment() {
    service_check_settings settings;
    const char* named = std::getenv("CLIENT_CHECK_USER");
    // A variable that is set but empty counts as not set, since run() tests checkAs for being
    // empty.
    if (named != nullptr) settings.checkAs = named;
    return settings;
}

service_check::result service_check::run(const client_config& config,
                                         const service_check_settings& settings) {
    result out;
    const bool named = !settings.checkAs.empty();
    const std::string& wanted = named ? settings.checkAs : settings.user;
    const passwd* self = ::getpwuid(::geteuid());
    // Taken as a string before getpwnam() below, which may overwrite the record self points to. A
    // user id without an entry is shown as its number.
    const std::string selfName = self != nullptr ? self->pw_name : std::to_string(::geteuid());
    // Without a name given, a machine without the service's user is checked as the
    // invoking one; a name given must be the one checked as, or the verdict says so.
    std::string refused;
    const passwd* pw = ::getpwnam(wanted.c_str());
    // The child is needed only when root checks for somebody else. A wanted user with id 0 is
    // checked in this process, which has those rights already.
    if (::geteuid() == 0 && pw != nullptr && pw->pw_uid != 0) {
        const passwd copy = *pw;
        out.checkedAs = wanted;
        out.problems = checkAsUser(copy, config);
    } else {
        if (named && pw == nullptr) {
            refused = "no such user";
        } else if (named && wanted != selfName && pw->pw_uid != ::geteuid()) {
            // pw is not null here when named is true, because the branch above took that case.
            // Comparing ids as well as names accepts a second name for the same user.
            refused = "only root can check as another user";
        }
        out.checkedAs = selfName;
        out.problems = config.check();
    }
    // Put first, ahead of the path problems, which were found as another user than the one asked
    // for.
    if (!refused.empty()) {
        out.problems.insert(out.problems.begin(), "CLIENT_CHECK_USER: " + wanted + ": " + refused +
                                                      " (paths checked as " + selfName + ")");
    }
    // Resolving both paths lets a relative name or a symbolic link to the service's file count as
    // that file.
    out.asService = out.checkedAs == settings.user ||
                    canonical(config.config_path) == canonical(settings.serviceConfig);

    const std::string warning = logFolderWarning(config);
    if (!warning.empty()) out.warnings.push_back(warning);
    if (!out.asService) return out;

    // Every path the service opens, as configured.
    const std::string logFile = narrow(config.log_dir_path_linux) + narrow(config.log_file_name);
    // "/var/log/client/app" gives "/var/log/client/". Without any slash, npos + 1 wraps to 0 and
    // the folder is empty, which does not match a logsDirectory that names a folder.
    const std::string logFolder = logFile.substr(0, logFile.find_last_of('/') + 1);
    struct stat folder;
    // The complaints are recognised by their text, so this depends on config.check() putting ":
    // log_dir_path_linux: " into them. A stat() failure other than ENOENT leaves them in place.
    if ((logFolder == settings.logsDirectory || logFolder == settings.logsDirectory + "/") &&
        ::stat(settings.logsDirectory.c_str(), &folder) != 0 && errno == ENOENT) {
        // Before the service's first start: the folder above cannot be written by the
        // service's user, but systemd makes this one for it.
        out.problems.erase(std::remove_if(out.problems.begin(), out.problems.end(),
                                          [](const std::string& p) {
                                              return p.find(": log_dir_path_linux: ") !=
                                                     std::string::npos;
                                          }),
                           out.problems.end());
        out.warnings.push_back(settings.logsDirectory +
                               " does not exist yet: the service's unit makes it at its start "
                               "(LogsDirectory=)");
    }
    std::vector<std::pair<std::string, std::string>> paths = {{"log_dir_path_linux", logFile},
                                                              {"pid_path", config.pid_path},
                                                              {"monitor_log", config.monitor_log}};
    for (const auto& link :
         {std::make_pair("gate", &config.gate_tls), std::make_pair("relay", &config.relay_tls)}) {
        // The prefix rebuilds the key as the message shows it: "gate" gives "gate_ca_file".
        const std::string p(link.first);
        paths.emplace_back(p + "_ca_file", link.second->ca_file);
        paths.emplace_back(p + "_cert_file", link.second->cert_file);
        paths.emplace_back(p + "_key_file", link.second->key_file);
    }
    for (const auto& path : paths) {
        if (path.second.empty()) continue;
        const std::string folder = hiddenBy(path.second, settings.hiddenFolders);
        if (folder.empty()) continue;
        out.problems.push_back(config.config_path + ": " + path.first + ": " + path.second +
                               ": under " + folder +
                               ", which the service cannot see (ProtectHome=yes)");
    }

    struct stat st;
    const std::string& cred = settings.credentials;
    // Done in the calling process, not in the child: the file belongs to root, and its state is
    // what counts, not whether the checked user can read it.
    if (::stat(cred.c_str(), &st) != 0) {
        out.problems.push_back(cred + ": " + std::strerror(errno) +
                               " (the service reads the user name and password from it)");
    } else if (!S_ISREG(st.st_mode)) {
        // The tests run from existence to type to mode, so one credentials file yields at most one
        // problem.
        out.problems.push_back(cred + ": not a regular file");
    } else if ((st.st_mode & 077) != 0) {
        // Mode 0640 & 077 is 040, so it is reported as "0640"; 0600 & 077 is 0 and passes. Masking
        // with 07777 drops the file type bits and leaves four octal digits, which fit the buffer.
        char mode[8];
        std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
        out.problems.push_back(cred + ": mode " + mode +
                               ", must be 0600 (it holds the password): chmod 600 " + cred);
    }
    return out;
}
