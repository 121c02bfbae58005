/*
 * Loads an INI file into a property tree, reads typed values from it and collects what it could
 * not use as texts with line numbers. reloadConfig() drops the findings of the last load, parses
 * the file, scans it again for line numbers and reads [default]. The read functions record each
 * key they are asked for in knownKeys and look up lines in fileEntries, so they must run after the
 * scan. initConfig() compares the two once loading is over and notes what nobody asked for.
 */
#include "base/config_base.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>

#include <boost/locale/encoding_utf.hpp>
#include <boost/property_tree/ini_parser.hpp>

#include "base/file_system.h"

namespace {

// UTF-8 to wide; invalid byte sequences are dropped.
std::wstring widen(const std::string& s) {
    return boost::locale::conv::utf_to_utf<wchar_t>(s.data(), s.data() + s.size(),
                                                    boost::locale::conv::skip);
}

std::string trimmed(const std::string& s) {
    std::string::size_type begin = 0;
    std::string::size_type end = s.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(s[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(s[end - 1]))) --end;
    return s.substr(begin, end - begin);
}

}  // namespace

// Values before a load only: a loaded file without nodelay_flag gives 1, not 0.
config_base::config_base() : log_level(0), nodelay_flag(0) {}

config_base::~config_base() = default;

bool config_base::initConfig(const std::string& path) {
    config_path = path;
    if (!reloadConfig()) return false;
    // Has to follow the whole load. reloadConfig() is virtual, and keys read by an override would
    // be reported as unknown if this ran any earlier.
    noteUnknownKeys();
    return true;
}

bool config_base::parseInt(const std::string& text, int& out) {
    const char* s = text.c_str();
    while (std::isspace(static_cast<unsigned char>(*s))) ++s;
    const char* digits = s;
    if (*digits == '+' || *digits == '-') ++digits;
    // strtol() returns 0 for text without digits, so "", "+" and "abc" are turned away here. out
    // stays untouched on each failure.
    if (!std::isdigit(static_cast<unsigned char>(*digits))) return false;
    // strtol() sets errno on overflow but does not clear it on success; an old ERANGE would refuse
    // a good number.
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(s, &end, 10);
    // Where long is wider than int, 2147483648 converts without ERANGE and is caught by the
    // INT_MAX test.
    if (errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
    while (std::isspace(static_cast<unsigned char>(*end))) ++end;
    // "10 ; note" stops at the semicolon and is refused instead of being read as 10.
    if (*end != '\0') return false;
    out = static_cast<int>(v);
    return true;
}

int config_base::readInt(const boost::property_tree::ptree& section, const char* key, int dflt) {
    const std::string name = sectionName(section);
    knownKeys[name].insert(key);
    // With '\0' as the separator a dot in a key is part of its name; the default separator would
    // make "a.b" a path through two levels.
    auto v = section.get_optional<std::string>(boost::property_tree::ptree::path_type(key, '\0'));
    int out = dflt;
    if (!v) return dflt;
    if (parseInt(*v, out)) return out;
    // An inline comment is the usual cause: only whole lines are comments.
    warnings.push_back(where(name, key) + key + ": \"" + *v +
                       "\" is not a whole number (comments go on lines of their own); the "
                       "default " + std::to_string(dflt) + " is used");
    return dflt;
}

bool config_base::parseBool(const std::string& text, bool& out) {
    // " Yes " becomes "yes" before the comparison. Only whole words match, so "yes ; note" is no
    // switch.
    std::string word = trimmed(text);
    for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* on : {"1", "yes", "true", "on"}) {
        if (word == on) {
            out = true;
            return true;
        }
    }
    for (const char* off : {"0", "no", "false", "off"}) {
        if (word == off) {
            out = false;
            return true;
        }
    }
    return false;
}

bool config_base::readSwitch(const boost::property_tree::ptree& section, const char* key,
                             bool dflt, std::vector<std::string>& complaints,
                             const std::string& consequence) {
    const std::string name = sectionName(section);
    knownKeys[name].insert(key);
    auto v = section.get_optional<std::string>(boost::property_tree::ptree::path_type(key, '\0'));
    bool out = dflt;
    // An absent key returns the default without a complaint, as out still holds dflt.
    if (!v || parseBool(*v, out)) return out;
    complaints.push_back(where(name, key) + key + ": \"" + *v +
                         "\" is not a switch (1/0, yes/no, true/false, on/off; comments go on "
                         "lines of their own)" + consequence);
    return dflt;
}

bool config_base::readBool(const boost::property_tree::ptree& section, const char* key,
                           bool dflt) {
    // The value goes to warnings, so the text also names the default that takes effect.
    return readSwitch(section, key, dflt, warnings,
                      std::string("; the default ") + (dflt ? "1" : "0") + " is used");
}

bool config_base::readStrictBool(const boost::property_tree::ptree& section, const char* key,
                                 bool dflt) {
    // The default is returned here too, but the entry in errors is what tells the caller not to
    // start with it.
    return readSwitch(section, key, dflt, errors, std::string());
}

std::string config_base::readText(const boost::property_tree::ptree& section, const char* key) {
    knownKeys[sectionName(section)].insert(key);
    return section.get<std::string>(boost::property_tree::ptree::path_type(key, '\0'), "");
}

std::string config_base::sectionName(const boost::property_tree::ptree& section) const {
    // The section is found by its address, so callers must pass a reference into config_tree. A
    // copy would give an empty name, and its keys would be recorded under the wrong section and
    // lose their line numbers.
    for (const auto& child : config_tree) {
        if (&child.second == &section) return child.first;
    }
    return std::string();
}

std::string config_base::where(const std::string& section, const std::string& key) const {
    for (const FileEntry& entry : fileEntries) {
        if (entry.section == section && entry.key == key) {
            return config_path + ":" + std::to_string(entry.line) + ": ";
        }
    }
    return config_path + ": ";
}

void config_base::noteUnknownKeys() {
    for (const FileEntry& entry : fileEntries) {
        const auto known = knownKeys.find(entry.section);
        const std::string at = config_path + ":" + std::to_string(entry.line) + ": ";
        // An entry without a key is a section line. Keys inside an unknown section get no warning
        // of their own, since the one for the section covers them.
        if (entry.key.empty()) {
            if (known == knownKeys.end()) {
                warnings.push_back(at + "[" + entry.section + "]: unknown section, ignored");
            }
        } else if (entry.section.empty()) {
            warnings.push_back(at + entry.key + ": key outside any section, ignored");
        } else if (known != knownKeys.end() && known->second.count(entry.key) == 0) {
            // The value is not repeated: a mistyped key may hold a secret.
            warnings.push_back(at + entry.key + ": unknown key in [" + entry.section +
                               "], ignored");
        }
    }
}

void config_base::scanFile() {
    fileEntries.clear();
    std::ifstream in(config_path);
    std::string line;
    std::string section;
    for (int number = 1; std::getline(in, line); ++number) {
        const std::string text = trimmed(line);
        if (text.empty() || text[0] == ';' || text[0] == '#') continue;
        if (text[0] == '[') {
            const std::string::size_type close = text.find(']');
            // For "[gate]" close is 5, so four characters from index 1 give "gate".
            section = trimmed(text.substr(1, close == std::string::npos ? std::string::npos
                                                                        : close - 1));
            fileEntries.push_back(FileEntry{section, std::string(), number});
            continue;
        }
        // Only the first "=" splits the line: "a=b=c" has the key "a".
        const std::string::size_type eq = text.find('=');
        if (eq == std::string::npos) continue;
        fileEntries.push_back(FileEntry{section, trimmed(text.substr(0, eq)), number});
    }
}

bool config_base::reloadConfig() {
    // Emptied before anything can fail, so a repeated load does not add to the findings of the one
    // before.
    last_error.clear();
    warnings.clear();
    errors.clear();
    knownKeys.clear();
    fileEntries.clear();
    // Returns before config_tree is cleared: when the file is missing, the tree and the settings
    // of the last load stay.
    if (!file_system::IsFileExistent(config_path)) {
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
    // The parser keeps no line numbers: a second pass over the valid file finds them.
    scanFile();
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
    // readText() gives the same empty text for an absent key and an empty value, so both take the
    // fallback.
    if (pid_path.empty()) pid_path = file_system::getExeDirpath();
    log_dir_path_linux = widen(logDir);
    log_file_name = widen(logName);
    log_level = readInt(*section, "log_level", 0);
    nodelay_flag = readInt(*section, "nodelay_flag", 1);
    return true;
}
