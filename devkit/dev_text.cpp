#include "dev_text.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sstream>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "net/endpoint_text.h"

namespace dev_text {

namespace {

// Text of blanks only ends with b equal to e and gives an empty string. The casts to unsigned char
// are needed because std::isspace is undefined for negative char values.
std::string trim(const std::string& s) {
    std::size_t b = 0;
    std::size_t e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

}  // namespace

// A sign, a blank or a unit as in 30s is refused, while 007 gives 7. out is written last and keeps
// its old value on failure.
bool parseNumber(const std::string& text, long lo, long hi, long& out) {
    if (text.empty() || text.size() > 18) return false;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    const long v = std::strtol(text.c_str(), nullptr, 10);
    if (v < lo || v > hi) return false;
    out = v;
    return true;
}

std::vector<std::string> splitWords(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    std::string w;
    while (in >> w) words.push_back(w);
    return words;
}

bool endpointFields(const std::string& text, std::string& ip, unsigned short& port,
                    std::string& error) {
    boost::asio::ip::tcp::endpoint ep;
    if (!endpoint_text::parse(text, ep, error)) return false;
    // Both fields are written only after the parse succeeded, so a bad text leaves the caller's
    // address and port as they were.
    ip = ep.address().to_string();
    port = ep.port();
    return true;
}

std::string iniText(const boost::property_tree::ptree& section, const std::string& key,
                    const std::string& dflt) {
    // Keys are looked up as plain names: a "." in them is not a path separator here.
    const auto it = section.find(key);
    if (it == section.not_found()) return dflt;
    std::string value = it->second.data();
    // With "a.pem ; chain" the first mark is at index 6, the erase leaves a trailing blank and
    // trim gives a.pem. A value therefore cannot hold ; or # itself.
    const std::size_t comment = value.find_first_of(";#");
    if (comment != std::string::npos) value.erase(comment);
    return trim(value);
}

bool iniTls(const boost::property_tree::ptree& section, std::string& certFile,
            std::string& keyFile, std::string& clientCaFile, std::string& error) {
    // The values passed in serve as defaults: an absent key keeps them, while a key that is
    // present but empty clears them.
    certFile = iniText(section, "tls_cert_file", certFile);
    keyFile = iniText(section, "tls_key_file", keyFile);
    clientCaFile = iniText(section, "tls_client_ca_file", clientCaFile);
    if (certFile.empty() != keyFile.empty()) {
        error = "tls_cert_file and tls_key_file go together";
        return false;
    }
    if (!clientCaFile.empty() && certFile.empty()) {
        error = "tls_client_ca_file needs tls_cert_file and tls_key_file";
        return false;
    }
    return true;
}

bool iniNumber(const boost::property_tree::ptree& section, const std::string& key, long lo,
               long hi, long dflt, long& out, std::string& error) {
    // Absence is tested first, so a key with an empty value is an error and does not fall back to
    // dflt. dflt itself is not checked against lo and hi.
    if (section.find(key) == section.not_found()) {
        out = dflt;
        return true;
    }
    const std::string text = iniText(section, key, "");
    if (!parseNumber(text, lo, hi, out)) {
        error = key + " must be a number from " + std::to_string(lo) + " to " +
                std::to_string(hi) + ", got \"" + text + "\"";
        return false;
    }
    return true;
}

}  // namespace dev_text

namespace dev_text {

std::string printable(const std::string& text, std::size_t max) {
    std::string out;
    // The 3 extra bytes are for the dots: abcdef with max 4 becomes abcd..., 7 characters.
    out.reserve(std::min(text.size(), max) + 3);
    for (std::size_t i = 0; i < text.size() && i < max; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        out.push_back(c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?');
    }
    if (text.size() > max) out += "...";
    return out;
}

}  // namespace dev_text

namespace dev_text {

bool readIni(const std::string& path, boost::property_tree::ptree& tree, std::string& error) {
    try {
        boost::property_tree::ini_parser::read_ini(path, tree);
    } catch (const boost::property_tree::ini_parser_error& e) {
        error = e.what();
        return false;
    }
    return true;
}

}  // namespace dev_text
