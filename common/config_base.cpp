#include "config_base.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include <boost/locale/encoding_utf.hpp>
#include <boost/property_tree/ini_parser.hpp>

#include "util.h"

namespace {

// UTF-8 to wide; invalid byte sequences are dropped.
std::wstring widen(const std::string& s) {
    // With skip a bad byte costs only itself; the stop method would throw and end the load.
    return boost::locale::conv::utf_to_utf<wchar_t>(s.data(), s.data() + s.size(),
                                                    boost::locale::conv::skip);
}

}  // namespace

// These values hold only until a load succeeds; reloadConfig() has its own default for
// nodelay_flag, which is 1.
config_base::config_base() : log_level(0), nodelay_flag(0) {}

config_base::~config_base() = default;

bool config_base::initConfig(const std::string& path) {
    config_path = path;
    return reloadConfig();
}

bool config_base::parseInt(const std::string& text, int& out) {
    const char* s = text.c_str();
    while (std::isspace(static_cast<unsigned char>(*s))) ++s;
    // Looks past the sign for a digit, because strtol() answers 0 for text without a number, and
    // "-" or an empty value would pass as 0.
    const char* digits = s;
    if (*digits == '+' || *digits == '-') ++digits;
    if (!std::isdigit(static_cast<unsigned char>(*digits))) return false;
    // strtol() sets errno on overflow but does not clear it on success, so an old ERANGE would
    // reject a good number. The INT limits are tested as well, since long may be wider than int.
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(s, &end, 10);
    if (errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
    while (std::isspace(static_cast<unsigned char>(*end))) ++end;
    // Only blanks may follow the digits: "42 " is accepted, "42 ; note" and "0x10" are not. On
    // failure out keeps its old value.
    if (*end != '\0') return false;
    out = static_cast<int>(v);
    return true;
}

int config_base::readInt(const boost::property_tree::ptree& section, const char* key, int dflt) {
    auto v = section.get_optional<std::string>(boost::property_tree::ptree::path_type(key, '\0'));
    int out = dflt;
    if (v && parseInt(*v, out)) return out;
    return dflt;
}

std::string config_base::readText(const boost::property_tree::ptree& section, const char* key) {
    return section.get<std::string>(boost::property_tree::ptree::path_type(key, '\0'), "");
}

bool config_base::reloadConfig() {
    last_error.clear();
    if (!util::IsFileExistent(config_path)) {
        last_error = config_path + ": no such file";
        return false;
    }
    config_tree.clear();
    try {
        boost::property_tree::ini_parser::read_ini(config_path, config_tree);
    } catch (const boost::property_tree::ini_parser_error& e) {
        last_error = e.what();
        return false;
    }
    auto section = config_tree.get_child_optional(
        boost::property_tree::ptree::path_type("default", '\0'));
    // read_ini keeps a section that holds no key as an empty child: it counts as absent.
    if (!section || section->empty()) {
        last_error = config_path + ": no [default] section with keys";
        return false;
    }
    const std::string logDir = readText(*section, "log_dir_path_linux");
    const std::string logName = readText(*section, "log_file_name");
    pid_path = readText(*section, "pid_path");
    if (pid_path.empty()) pid_path = util::getExeDirpath();
    log_dir_path_linux = widen(logDir);
    log_file_name = widen(logName);
    log_level = readInt(*section, "log_level", 0);
    nodelay_flag = readInt(*section, "nodelay_flag", 1);
    return true;
}
