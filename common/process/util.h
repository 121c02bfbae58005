#pragma once

#include <chrono>
#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include <sys/types.h>

#include "base/digest_ids.h"
#include "base/file_system.h"
#include "base/text_escape.h"
#include "process/supervisor_store.h"

// Static utilities of the process: file system queries, daemon control and the
// process tree, the supervisor, digests and transaction ids. One name for every
// operation the program calls util::..., each done in the file named after its job:
// the files, the text and the ids in base/ (where the logging and the configuration
// use them without reaching up to the process), daemon control in daemon_control.cpp,
// the supervisor in supervisor.cpp.
class util {
public:
    // ---- files --------------------------------------------------------------
    // Directory of the running executable, without a trailing "/". Prints the
    // executable's full path on standard output (every call).
    static std::string getExeDirpath() { return file_system::getExeDirpath(); }
    // The same, printing nothing.
    static std::string ExeDirpathQuiet() { return file_system::ExeDirpathQuiet(); }
    // True when the path exists and, following links, is not a directory.
    static bool IsFileExistent(const std::string& path) {
        return file_system::IsFileExistent(path);
    }
    // Creates every missing level of path with mode (before the umask): 0, or the errno
    // of the failure (EEXIST when something that is no folder has the name).
    static int MakeFolders(const std::string& path, unsigned mode) {
        return file_system::MakeFolders(path, mode);
    }
    // Creates every missing level of path (0775); true when it is then a writable directory.
    static bool MakeDir(const std::string& path) { return file_system::MakeDir(path); }

    // ---- daemon control -----------------------------------------------------
    // Turns this invocation into the action of its verb. Returns true in the process
    // that is to do the work (debug mode, or the supervisor's worker); ends the
    // process for --stop and for every refusal. The two flags are daemon()'s.
    static bool SvrStdInit(int argc, char* argv[], const std::string& pidDir,
                           const char* moduleName, const char* moduleText, int nochdir,
                           int noclose);
    // False, with the folder and the reason, when the pid folder (pidDir/pid_<module>)
    // or the folder above it could be changed by another user: owned by someone else,
    // or writable by others (above the pid folder, unless sticky).
    static bool PidFolderIsSafe(const std::string& pidDir, const char* moduleName,
                                std::string& folder, std::string& why);
    // Opens and exclusively flock()s the pid file: the descriptor, or -1 held elsewhere,
    // -2 no path, -3 cannot open (also a path too long), -4 directory cannot be made;
    // errno says why on each of them.
    static int GetFileLock(const std::string& path);
    // Where the running instance leaves what other invocations read (the outcome of a
    // reload): the pid folder of a --start instance; in the foreground (-d), the
    // unit's runtime directory ($RUNTIME_DIRECTORY), or empty without one.
    static std::string StateFolder(const std::string& pidDir, const char* moduleName,
                                   bool foreground);
    // Process id of the live instance holding the pid file, or -1.
    static int GetFileLockPid(const std::string& path);
    // SIGINT to pid and its descendants, SIGKILL to survivors after timeoutSec;
    // true when the whole tree is gone. killPauseMs is the pause after SIGKILL.
    static bool KillTree(pid_t pid, unsigned timeoutSec, unsigned killPauseMs = 2000);
    // pid and all its descendant processes (no threads), read from /proc.
    static bool GetPTree(pid_t pid, std::set<pid_t>& tree);
    // Raises the soft open-file limit to n + 200; 0 on success or nothing to do.
    static int chgFileNum(unsigned n);

    // ---- supervisor ---------------------------------------------------------
    // Before MonitorSelf: the locked pid-file descriptor (handed on at a --restart),
    // the path the supervisor listens on for a --restart's handover, and what a
    // previous instance handed over for the first worker (now the supervisor's).
    static void PrepareSupervisor(int pidLockFd, const std::string& handoverPath,
                                  std::vector<supervisor_store::entry> handedOver,
                                  pid_t previousSupervisor);
    // Before taking over a running instance's store: raises the soft open-file limit
    // to the hard one, so that every descriptor handed over can be received; the
    // workers still start with the limit as it was before.
    static void RaiseFileLimitForHandover();
    // Forks workers for the rest of its life; returns only in a new worker.
    static void MonitorSelf(int argc, char* argv[], const char* moduleName,
                            unsigned restartPauseSec);
    // The monitor log's path: the one set by SetMonitorLogPath, else
    // <executable's directory>/<module>_monitor.log; print as getExeDirpath does.
    static std::string MonitorLogPath(const char* moduleName, bool print);
    // The monitor log's path from the configuration (empty: beside the executable); a
    // relative one is taken from the executable's directory. Before SvrStdInit.
    static void SetMonitorLogPath(const std::string& path);
    // Opens the monitor log for appending, creating it, never through a link planted
    // at its path; the descriptor, or -1 with errno set.
    static int OpenMonitorLog(const std::string& path);
    // In a worker of the supervisor: tells it that this worker ends after a failed
    // first login, so that it waits longer before the next one. Does nothing elsewhere.
    static void ReportFailedLogin();
    // Sleeps the calling thread for d, sleeping on after a signal handler has run.
    static void sleepFor(std::chrono::milliseconds d);
    // Installs handler (or SIG_IGN / SIG_DFL) for signal, restarting: a blocking call
    // the signal interrupts resumes instead of failing with EINTR.
    static void setSignalHandler(int signal, void (*handler)(int));
    // Current local time in a strftime format (at most 63 characters).
    static std::string getTimeString(const char* format);

    // ---- text from the network ----------------------------------------------
    // The text with every control byte (C0 and DEL) written as \xHH, so that a value
    // from a peer can neither break a log line nor drive the terminal. Every other
    // byte, UTF-8 included, stays as it is.
    static std::string escapeControls(const std::string& s) {
        return text_escape::escapeControls(s);
    }
    // The same, appended to out.
    static void appendEscaped(std::string& out, const char* data, std::size_t size) {
        text_escape::appendEscaped(out, data, size);
    }

    // ---- digests and ids ----------------------------------------------------
    // Lowercase hex MD5 of the bytes of s (32 characters).
    static std::string getmd5(const std::string& s) { return digest_ids::getmd5(s); }
    // "%04x%08x%03x-%05x" of kind, seconds, seq >> 20 and low & 0xfffff.
    static std::string GenTransID(int kind, const long& seconds, const unsigned& seq,
                                  const int& low) {
        return digest_ids::GenTransID(kind, seconds, seq, low);
    }
};

// One entry of the supervisor's monitor log on its descriptor, written in one piece.
void write_monitor_log(int log, const char* moduleName, const std::string& text);
