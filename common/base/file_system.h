#pragma once

#include <string>

// File system queries and folder creation: the executable's directory, the file test
// the configuration rests on, and the folders of the pid file and the log.
class file_system {
public:
    // Directory of the running executable, without a trailing "/". Prints the
    // executable's full path on standard output (every call).
    static std::string getExeDirpath();
    // The same, printing nothing.
    static std::string ExeDirpathQuiet();
    // True when the path exists and, following links, is not a directory.
    static bool IsFileExistent(const std::string& path);
    // Creates every missing level of path with mode (before the umask): 0, or the errno
    // of the failure (EEXIST when something that is no folder has the name).
    static int MakeFolders(const std::string& path, unsigned mode);
    // Creates every missing level of path (0775); true when it is then a writable directory.
    static bool MakeDir(const std::string& path);
};
