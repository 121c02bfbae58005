#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

// The INI configuration shared by the project's programs: the [default] section
// (log location, pid directory, two integer settings) and the whole parsed tree.
// Loaded once on the main thread before other threads exist; read-only afterwards.
class config_base {
public:
    config_base();
    virtual ~config_base();

    // Remembers the path and loads it; false when the file is missing or invalid.
    bool initConfig(const std::string& path);
    // Loads [default] from config_path; false when it cannot.
    virtual bool reloadConfig();

    std::wstring log_dir_path_linux;
    std::wstring log_file_name;
    std::string pid_path;
    int log_level;
    int nodelay_flag;
    boost::property_tree::ptree config_tree;
    std::string config_path;

    // The parser's reason for the last failed load (file, line, error), or empty.
    std::string last_error;
    // What the last successful load did not understand, one text each ("<path>:<line>:
    // <key>: <reason>"): values that are not numbers first, then unknown keys and
    // sections in the order of the file. The load goes on with the defaults; the
    // caller says so once (the entry point, on standard error).
    std::vector<std::string> warnings;
    // What the last successful load must not start with, in the same form: settings
    // whose silent default would weaken the program's security (a TLS switch that
    // does not read, for one). The load itself succeeds, so that a check can show
    // everything; the entry point refuses to start.
    std::vector<std::string> errors;

protected:
    // Strict decimal int: optional blanks and sign, digits, trailing blanks only.
    static bool parseInt(const std::string& text, int& out);
    // The key's value read as an int, or dflt when absent or not a valid int (which
    // is noted in warnings). Either way the key counts as known.
    int readInt(const boost::property_tree::ptree& section, const char* key, int dflt);
    // Switch: 1/0, yes/no, true/false, on/off in any case, blanks around allowed.
    static bool parseBool(const std::string& text, bool& out);
    // The key's value read as a switch, or dflt when absent or not a switch (which is
    // noted in warnings). Either way the key counts as known.
    bool readBool(const boost::property_tree::ptree& section, const char* key, bool dflt);
    // The same for a switch that must never fall back silently: a value that is not a
    // switch is noted in errors.
    bool readStrictBool(const boost::property_tree::ptree& section, const char* key, bool dflt);
    // The key's text, or empty when absent. The key counts as known.
    std::string readText(const boost::property_tree::ptree& section, const char* key);
    // "<path>:<line>: " for a key of a section (or for the section's own line when key
    // is empty), "<path>: " when the file does not name it.
    std::string where(const std::string& section, const std::string& key) const;
    // The section's name in config_tree, or empty.
    std::string sectionName(const boost::property_tree::ptree& section) const;

private:
    // Reads a switch; a value that is not one goes to complaints.
    bool readSwitch(const boost::property_tree::ptree& section, const char* key, bool dflt,
                    std::vector<std::string>& complaints, const std::string& consequence);
    // Notes every key of the file that no read asked for, and every section that
    // was never read, in warnings.
    void noteUnknownKeys();
    // Fills fileEntries from config_path.
    void scanFile();

    // Every section and key line of the file: section name (empty before the first
    // section) and key (empty for the section line itself), with its line number.
    struct FileEntry {
        std::string section;
        std::string key;
        int line;
    };
    std::vector<FileEntry> fileEntries;
    // Keys asked for, per section name.
    std::map<std::string, std::set<std::string>> knownKeys;
};
