#include "dev_gate_options.h"

#include <cctype>
#include <sstream>

#include <boost/asio/ip/tcp.hpp>
#include <boost/property_tree/ptree.hpp>

#include "dev_text.h"
#include "dial/dialer.h"
#include "net/endpoint_text.h"

namespace {

bool isMd5Text(const std::string& s) {
    // Upper-case hex is refused because handleLogin() compares the digest as plain text, where
    // "AB" and "ab" differ.
    if (s.size() != 32) return false;
    for (char c : s) {
        if (!std::isdigit(static_cast<unsigned char>(c)) && !(c >= 'a' && c <= 'f')) return false;
    }
    return true;
}

bool parseMapping(const std::string& text, dev_gate_options::mapping& m) {
    std::istringstream in(text);
    std::string pub, ip, port, extra;
    if (!(in >> pub >> ip >> port) || (in >> extra)) return false;
    long p = 0;
    long l = 0;
    boost::asio::ip::tcp::endpoint ep;
    std::string ignored;
    if (!dev_text::parseNumber(pub, 1, 65535, p) || !dev_text::parseNumber(port, 1, 65535, l) ||
        !endpoint_text::fromParts(ip, static_cast<unsigned>(l), ep, ignored)) {
        return false;
    }
    m.publicport = static_cast<unsigned>(p);
    m.localip = ip;
    m.localport = static_cast<unsigned>(l);
    return true;
}

bool loadUser(const std::string& name, const boost::property_tree::ptree& section,
              dev_gate_options::user& u, std::string& error) {
    // Orders the mappings by number, not by their place in the file or as text: map10, map2, map1
    // come out as 1, 2, 10. Gaps in the numbering do no harm.
    std::map<long, dev_gate_options::mapping> byNumber;
    for (const auto& kv : section) {
        const std::string& key = kv.first;
        const std::string value = dev_text::iniText(section, key, "");
        long n = 0;
        if (key == "password_md5") {
            if (!isMd5Text(value)) {
                error = "[user." + name + "] password_md5 must be 32 lowercase hex characters";
                return false;
            }
            u.password_md5 = value;
        } else if (key.compare(0, 3, "map") == 0 &&
                   dev_text::parseNumber(key.substr(3), 1, 1000000, n)) {
            dev_gate_options::mapping m;
            if (!parseMapping(value, m)) {
                error = "[user." + name + "] " + key +
                        " must read PUBLICPORT LOCALIP LOCALPORT, got \"" + value + "\"";
                return false;
            }
            byNumber[n] = m;
        } else {
            // Ends the load, so that a misspelt key is reported instead of leaving the user
            // without a mapping.
            error = "[user." + name + "] unknown key " + key;
            return false;
        }
    }
    if (u.password_md5.empty()) {
        error = "[user." + name + "] has no password_md5";
        return false;
    }
    for (const auto& m : byNumber) u.maps.push_back(m.second);
    return true;
}

}  // namespace

bool dev_gate_options::load(const std::string& path, dev_gate_options& opts, std::string& error) {
    boost::property_tree::ptree tree;
    if (!dev_text::readIni(path, tree, error)) return false;
    dev_gate_options loaded = opts;
    const auto gate = tree.find("gate");
    if (gate == tree.not_found()) {
        error = path + ": no [gate] section";
        return false;
    }
    const boost::property_tree::ptree& g = gate->second;
    loaded.listen_ip = dev_text::iniText(g, "listen_ip", opts.listen_ip);
    loaded.relay_ip = dev_text::iniText(g, "relay_ip", opts.relay_ip);
    loaded.relay_name = dev_text::iniText(g, "relay_name", opts.relay_name);
    long listenPort = 0;
    long relayPort = 0;
    if (!dev_text::iniNumber(g, "listen_port", 0, 65535, opts.listen_port, listenPort, error) ||
        !dev_text::iniNumber(g, "relay_port", 1, 65535, opts.relay_port, relayPort, error)) {
        error = path + ": " + error;
        return false;
    }
    loaded.listen_port = static_cast<unsigned short>(listenPort);
    if (!dev_text::iniTls(g, loaded.tls_cert_file, loaded.tls_key_file, loaded.tls_client_ca_file,
                          error)) {
        error = path + ": " + error;
        return false;
    }
    loaded.relay_port = static_cast<unsigned>(relayPort);
    boost::asio::ip::tcp::endpoint ep;
    if (!endpoint_text::fromParts(loaded.relay_ip, loaded.relay_port, ep, error)) {
        error = path + ": relay_ip: " + error;
        return false;
    }
    if (!loaded.relay_name.empty() && !dialer::isHost(loaded.relay_name)) {
        error = path + ": relay_name: not a host name: " + loaded.relay_name;
        return false;
    }
    for (const auto& section : tree) {
        // Section names hold a "." and are compared as plain text, not as tree paths.
        const std::string& key = section.first;
        if (key.compare(0, 5, "user.") != 0) continue;
        const std::string name = key.substr(5);
        if (name.empty()) {
            error = path + ": [user.] has no user name";
            return false;
        }
        user u;
        if (!loadUser(name, section.second, u, error)) {
            error = path + ": " + error;
            return false;
        }
        loaded.users[name] = u;
    }
    opts = loaded;
    return true;
}
