#include "client_config.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <boost/locale/encoding_utf.hpp>

#include "log/loghelper.h"
#include "dial/dialer.h"
#include "tls/tls_client_context.h"
#include "process/util.h"

namespace {

bool isIpAddress(const std::string& text);
bool isHostPort(const std::string& text);

}  // namespace

client_config::client_config() : gatesvrport(0), relay_splice(1), relay_early_dial(0) {}

bool client_config::reloadConfig() {
    if (!config_base::reloadConfig()) return false;
    monitor_log.clear();
    if (auto section = config_tree.get_child_optional(
            boost::property_tree::ptree::path_type("default", '\0'))) {
        monitor_log = readText(*section, "monitor_log");
    }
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
    relay_splice = readBool(*section, "relay_splice", true) ? 1 : 0;
    relay_early_dial = readBool(*section, "relay_early_dial", false) ? 1 : 0;
    loghelper::Severity_Level threshold;
    if (!loghelper::thresholdFor(log_level, threshold)) {
        warnings.push_back(where("default", "log_level") + "log_level: " +
                           std::to_string(log_level) +
                           " is not a log level (0 to 4); Info is used");
    }
    // A bind address that falls back to every address, or an endpoint that is
    // silently not there, is not what the operator asked for.
    if (!listen_ip.empty() && !isIpAddress(listen_ip)) {
        errors.push_back(where("server", "listen_ip") + "listen_ip: \"" + listen_ip +
                         "\" is not an IPv4 or IPv6 address");
    }
    if (!metrics_listen.empty() && !isHostPort(metrics_listen)) {
        errors.push_back(where("server", "metrics_listen") + "metrics_listen: \"" +
                         metrics_listen +
                         "\" is not address:port (for example 127.0.0.1:9464 or [::1]:9464)");
    }
    std::string why;
    if (!proxy_settings::parse(readText(*section, "gate_proxy"), gate_proxy, why)) {
        // The text is not repeated: it may hold the proxy's password.
        errors.push_back(where("server", "gate_proxy") + "gate_proxy: " + why);
    }
    if (!proxy_settings::parse(readText(*section, "relay_proxy"), relay_proxy, why)) {
        errors.push_back(where("server", "relay_proxy") + "relay_proxy: " + why);
    }
    return true;
}

tls_settings client_config::readTls(const boost::property_tree::ptree& section,
                                    const std::string& prefix) {
    tls_settings tls;
    const std::string flag = prefix + "_tls";
    // A switch that does not read must not leave the link in plain text.
    const std::size_t errorsBefore = errors.size();
    // A switch that cannot be read shows up as growth of errors, because the returned value alone
    // cannot be told from a plain "off".
    tls.enabled = readStrictBool(section, flag.c_str(), false);
    const bool switchRead = errors.size() == errorsBefore;
    tls.ca_file = readText(section, (prefix + "_ca_file").c_str());
    tls.server_name = readText(section, (prefix + "_server_name").c_str());
    tls.cert_file = readText(section, (prefix + "_cert_file").c_str());
    tls.key_file = readText(section, (prefix + "_key_file").c_str());
    // Whoever names a trust store or a client certificate believes the link is
    // encrypted: with the switch off (or forgotten) it would not be.
    for (const auto& file : {std::make_pair(prefix + "_ca_file", &tls.ca_file),
                             std::make_pair(prefix + "_cert_file", &tls.cert_file),
                             std::make_pair(prefix + "_key_file", &tls.key_file)}) {
        // An unreadable switch already has its own error, so the files are not held against it
        // too: with all three files named, the operator gets one message instead of four.
        if (tls.enabled || !switchRead || file.second->empty()) continue;
        errors.push_back(where("server", file.first) + file.first + ": given while " + flag +
                         " is off (set " + flag + "=1 for TLS, or leave the file out)");
    }
    return tls;
}

namespace {

// The error_code overload reports bad text through ec instead of throwing. Host names fail here,
// as nothing is resolved.
bool isIpAddress(const std::string& text) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(text, ec);
    return !ec;
}

// "<IPv4>:<port>" or "[<IPv6>]:<port>" with a port of 1 to 65535.
bool isHostPort(const std::string& text) {
    // The last colon is the one before the port: "[::1]:9464" splits into "[::1]" and "9464".
    // Refusing a colon at position 0 also keeps the host non-empty for front() and back() below.
    const std::string::size_type colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    std::string host = text.substr(0, colon);
    if (host.front() == '[') {
        // A lone "[" fails this test, so at least two characters remain and size() - 2 cannot wrap
        // around.
        if (host.back() != ']') return false;
        host = host.substr(1, host.size() - 2);
        if (host.find(':') == std::string::npos) return false;
    } else if (host.find(':') != std::string::npos) {
        return false;  // an IPv6 address needs its brackets
    }
    const std::string port = text.substr(colon + 1);
    // At most five digits and nothing else, so std::stol can neither throw nor overflow; "99999"
    // passes here and fails the range test below.
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const long number = std::stol(port);
    return isIpAddress(host) && number >= 1 && number <= 65535;
}

// Why a file named in the settings cannot be read, or empty when it can.
std::string unreadable(const std::string& path) {
    // stat() follows links, so a link to a regular file is accepted, while a directory or a pipe
    // is refused.
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::strerror(errno);
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    if (::access(path.c_str(), R_OK) != 0) return std::strerror(errno);
    return std::string();
}

// Why files cannot be created in dir (made on the way if missing), or empty.
std::string unwritableFolder(std::string dir) {
    if (dir.empty()) dir = ".";
    struct stat st;
    // The nearest folder that exists must let us make the rest.
    while (::stat(dir.c_str(), &st) != 0) {
        // Only a missing entry sends the search one level up. Other failures, such as a file
        // standing where a folder is needed, are reported for the path reached so far.
        if (errno != ENOENT) return dir + ": " + std::strerror(errno);
        const std::string::size_type slash = dir.find_last_of('/');
        if (slash == std::string::npos) {
            dir = ".";
        } else {
            // With only /var/log present, "/var/log/a/b" is cut to "/var/log/a" and then
            // "/var/log", where the loop ends. The root needs its own case: cutting "/logs" at
            // position 0 would leave an empty path, and the search would move on to the current
            // directory.
            dir = slash == 0 ? std::string("/") : dir.substr(0, slash);
        }
    }
    if (!S_ISDIR(st.st_mode)) return dir + ": not a directory";
    // Creating an entry in a folder takes both write and search permission.
    if (::access(dir.c_str(), W_OK | X_OK) != 0) return dir + ": " + std::strerror(errno);
    return std::string();
}

// Gives UTF-8, the form in which paths go to the system calls and settings to the listing.
std::string narrow(const std::wstring& w) {
    return boost::locale::conv::utf_to_utf<char>(w.data(), w.data() + w.size());
}

}  // namespace

void client_config::checkTls(const char* prefix, const tls_settings& tls,
                             std::vector<std::string>& out) const {
    const std::string p(prefix);
    const std::size_t before = out.size();
    for (const auto& file : {std::make_pair(p + "_ca_file", tls.ca_file),
                             std::make_pair(p + "_cert_file", tls.cert_file),
                             std::make_pair(p + "_key_file", tls.key_file)}) {
        if (file.second.empty()) continue;
        const std::string why = unreadable(file.second);
        if (!why.empty()) {
            out.push_back(where("server", file.first) + file.first + ": " + file.second + ": " +
                          why);
        }
    }
    if (tls.cert_file.empty() != tls.key_file.empty()) {
        const std::string given = tls.cert_file.empty() ? p + "_key_file" : p + "_cert_file";
        const std::string missing = tls.cert_file.empty() ? p + "_cert_file" : p + "_key_file";
        out.push_back(where("server", given) + given + ": given without " + missing +
                      " (a client certificate needs both)");
    }
    if (!tls.enabled || out.size() != before) return;
    // A readable file may still hold no certificate, or a key of another one: loaded
    // as the link will load it, or the link refuses every connection after the start.
    const tls_client_context::problem loaded = tls_client_context::check(tls);
    if (loaded.none()) return;
    const std::string key = p + (loaded.setting.empty() ? "_tls" : "_" + loaded.setting);
    out.push_back(where("server", key) + key + ": " +
                  (loaded.file.empty() ? "" : loaded.file + ": ") + loaded.reason);
}

std::vector<std::string> client_config::check() const {
    // What the load refused comes first: the client does not start with it.
    std::vector<std::string> out = errors;
    if (gatesvrip.empty()) {
        out.push_back(where("server", "gatesvrip") +
                      "gatesvrip: no gate address: set gatesvrip to the gate's host name or IP "
                      "address");
    } else if (!dialer::isHost(gatesvrip)) {
        out.push_back(where("server", "gatesvrip") + "gatesvrip: \"" + gatesvrip +
                      "\" is not a host name or an IPv4 or IPv6 address");
    }
    if (gatesvrport < 1 || gatesvrport > 65535) {
        out.push_back(where("server", "gatesvrport") + "gatesvrport: " +
                      std::to_string(gatesvrport) + " is not a port (1 to 65535)");
    }
    checkTls("gate", gate_tls, out);
    checkTls("relay", relay_tls, out);

    std::string folder, why;
    if (!util::PidFolderIsSafe(pid_path, "client", folder, why)) {
        out.push_back(where("default", "pid_path") + "pid_path: " + folder + ": " + why);
    }
    // The log file's folder: the directory setting glued to the stem, as logging does.
    const std::string logFile = narrow(log_dir_path_linux) + narrow(log_file_name) + ".log";
    const std::string::size_type slash = logFile.find_last_of('/');
    why = unwritableFolder(slash == std::string::npos ? std::string() : logFile.substr(0, slash));
    if (!why.empty()) {
        out.push_back(where("default", "log_dir_path_linux") + "log_dir_path_linux: " + why);
    }
    return out;
}

std::vector<std::string> client_config::exposedSecrets() const {
    std::vector<std::string> out;
    struct stat st;
    // Group read is how the package lets the service's user in (0640 root:_client).
    if (::stat(config_path.c_str(), &st) != 0 || (st.st_mode & S_IROTH) == 0) return out;
    char mode[8];
    std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
    for (const auto& proxy : {std::make_pair("gate_proxy", &gate_proxy),
                              std::make_pair("relay_proxy", &relay_proxy)}) {
        if (proxy.second->password.empty()) continue;
        out.push_back(where("server", proxy.first) + proxy.first +
                      ": holds a proxy password, and the file is readable by every user (mode " +
                      mode + "): chmod o-r " + config_path);
    }
    return out;
}

// Passes the values on without judging them; a port that check() would report is handed over as it
// is.
gate_settings client_config::gate() const {
    gate_settings gate;
    gate.address = gatesvrip;
    gate.port = gatesvrport;
    gate.tls = gate_tls;
    gate.proxy = gate_proxy;
    return gate;
}

std::string client_config::effectiveSettings() const {
    std::ostringstream out;
    out << "[default]\n"
        << "log_dir_path_linux=" << narrow(log_dir_path_linux) << "\n"
        << "log_file_name=" << narrow(log_file_name) << "\n"
        << "pid_path=" << pid_path << "\n"
        << "log_level=" << log_level << "\n"
        << "nodelay_flag=" << nodelay_flag << "\n"
        << "monitor_log=" << monitor_log << "\n"
        << "[server]\n"
        << "gatesvrip=" << gatesvrip << "\n"
        << "gatesvrport=" << gatesvrport << "\n"
        << "local_relayip=" << local_relayip << "\n";
    for (const auto& link : {std::make_pair("gate", &gate_tls), std::make_pair("relay", &relay_tls)}) {
        const std::string p(link.first);
        out << p << "_tls=" << (link.second->enabled ? 1 : 0) << "\n"
            << p << "_ca_file=" << link.second->ca_file << "\n"
            << p << "_server_name=" << link.second->server_name << "\n"
            << p << "_cert_file=" << link.second->cert_file << "\n"
            << p << "_key_file=" << link.second->key_file << "\n";
    }
    out << "listen_ip=" << listen_ip << "\n"
        << "metrics_listen=" << metrics_listen << "\n"
        << "relay_splice=" << relay_splice << "\n"
        << "relay_early_dial=" << relay_early_dial << "\n";
    // Empty for none, as every other default; never with the password.
    out << "gate_proxy=" << (gate_proxy.enabled() ? gate_proxy.redacted() : "") << "\n"
        << "relay_proxy=" << (relay_proxy.enabled() ? relay_proxy.redacted() : "") << "\n";
    return out.str();
}
