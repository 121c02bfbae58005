#pragma once

#include <string>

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

protected:
    // Strict decimal int: optional blanks and sign, digits, trailing blanks only.
    static bool parseInt(const std::string& text, int& out);
    // The key's value read as an int, or dflt when absent or not a valid int.
    static int readInt(const boost::property_tree::ptree& section, const char* key, int dflt);
    // The key's text, or empty when absent.
    static std::string readText(const boost::property_tree::ptree& section, const char* key);
};
