// Entry point of the client daemon: the verb, the configuration, the credentials,
// daemon control, and the main thread's wait for SIGINT or SIGTERM, which also
// sends the service manager's notifications and reloads the configuration on SIGHUP.
//
// Exit statuses of the worker: 0 after SIGINT or SIGTERM; 1 refused to start; 2 the
// gate refused the first login's credentials; 3 the first login found no gate, no
// answer or no TLS (a service manager restarts 3 and 1, not 2); 255 usage and an
// unloadable configuration.
//
// Threading: main() runs on the main thread; until daemon control has returned no
// other thread exists. The signal flags (g_bExit, g_exitSignal, g_statsWanted,
// g_reloadWanted) are
// the only state shared with the handler: sigdeal sets them, the main loop reads
// them. The routed signals are blocked while the worker's threads are made, so every
// thread but the main one keeps them blocked: they interrupt the main thread's wait
// and are seen at once. The service notifier lives on the main thread's stack;
// other threads reach it only through client_stats' status listener, which is
// removed before the notifier goes.
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <openssl/crypto.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include "pool/boost_mempool.h"
#include "client_config.h"
#include "stats/client_stats.h"
#include "client_version.h"
#include "client_mgr.h"
#include "config_reloader.h"
#include "control_client.h"
#include "control_server.h"
#include "client_status.h"
#include "log/loghelper.h"
#include "process/reload_outcome.h"
#include "process/server_mgr.h"
#include "service_check.h"
#include "process/service_notifier.h"
#include "log/terminal_writer.h"
#include "process/util.h"
#include "process/fd_store_client.h"
#include "process/inherited_fds.h"
#include "process/supervisor_store.h"
#include "tunnel/tunnel_handover.h"

// Set by SIGINT and SIGTERM; the main loop leaves its wait when it sees it.
std::atomic<bool> g_bExit(false);
// Which of the two it was, for the log line.
std::atomic<int> g_exitSignal(0);
// Set by SIGUSR1: the main loop writes the stats line.
std::atomic<bool> g_statsWanted(false);
// Set by SIGHUP: the main loop reloads client.conf.
std::atomic<bool> g_reloadWanted(false);
static_assert(std::atomic<bool>::is_always_lock_free, "g_bExit is written from a signal handler");
static_assert(std::atomic<int>::is_always_lock_free, "g_exitSignal is written from a signal handler");

// SIGINT and SIGTERM (a service manager's stop, or the end of the supervisor) end the
// process; SIGUSR1 asks for the stats line; SIGHUP for a reload of client.conf (a
// terminal's hang-up then reloads an unchanged file, which does nothing); SIGALRM is
// routed here to be harmless.
// Only the atomic stores are safe in a signal context; the main loop does the rest.
void sigdeal(int signal) {
    switch (signal) {
        case SIGINT:
        case SIGTERM: {
            int none = 0;  // the first one is the reason
            g_exitSignal.compare_exchange_strong(none, signal);
            g_bExit.store(true);
            break;
        }
        case SIGUSR1:
            g_statsWanted.store(true);
            break;
        case SIGHUP:
            g_reloadWanted.store(true);
            break;
        default:
            break;
    }
}

namespace {

const char* const kModuleName = "client";
const char* const kLongUsage =
    "usage:\n./client --start|--stop|--restart\n\n you can specify the user name and password "
    "in the command line. \n for example: ./client --start username pwd";
const char* const kShortUsage = "usage:\n./support --start|--stop|--restart";
const char* const kVersion = "client " CLIENT_VERSION;
// --version also names the commit the program was built from, where it is known.
const std::string kLongVersion =
    std::string(kVersion) + (CLIENT_COMMIT[0] != '\0' ? ", commit " CLIENT_COMMIT : "");
// One buffer serves both prompts, so each answer holds at most 99 characters.
const std::size_t kPromptBufferSize = 100;

const std::chrono::milliseconds kLastTextsWait(2000);

enum class Verb {
    Start, Restart, Debug, Stop, Reload, Help, LongHelp, Version, LongVersion, Check, Status, Drain
};

struct VerbEntry {
    const char* text;
    Verb verb;
};

const VerbEntry kVerbs[] = {
    {"--start", Verb::Start}, {"--restart", Verb::Restart}, {"-d", Verb::Debug},
    {"--debug", Verb::Debug}, {"--stop", Verb::Stop},       {"--reload", Verb::Reload},
    {"-h", Verb::Help},
    {"-help", Verb::Help},    {"--help", Verb::LongHelp},   {"-v", Verb::Version},
    {"-version", Verb::Version}, {"--version", Verb::LongVersion},
    {"-t", Verb::Check},        {"--check-config", Verb::Check},
    {"status", Verb::Status},   {"drain", Verb::Drain},
};

bool findVerb(const char* text, Verb& verb) {
    for (const VerbEntry& entry : kVerbs) {
        if (std::strcmp(text, entry.text) == 0) {
            verb = entry.verb;
            return true;
        }
    }
    return false;
}

// The configuration file this executable reads.
std::string configPath() { return util::ExeDirpathQuiet() + "/client.conf"; }

// The file the operator edits: where the client.conf beside the executable is a
// link (the package's leads to /etc/client/client.conf), the file it names, so that
// every message about the settings points there. One step only: a link the operator
// made in turn is theirs to name.
std::string editedConfigPath(const std::string& path) {
    char target[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof(target) - 1);
    if (n <= 0) return path;
    const std::string to(target, static_cast<std::size_t>(n));
    if (to.front() == '/') return to;
    return path.substr(0, path.find_last_of('/') + 1) + to;
}

// --help: every verb and option under the name the program was called by, and where
// its configuration is read from (a link, as the package installs it, is followed).
std::string longHelp(const char* argv0) {
    std::string name = argv0 != nullptr ? argv0 : "client";
    const std::string::size_type slash = name.find_last_of('/');
    if (slash != std::string::npos) name = name.substr(slash + 1);
    const std::string conf = configPath();
    std::string where = conf;
    char resolved[PATH_MAX];
    if (::realpath(conf.c_str(), resolved) != nullptr && conf != resolved) {
        where += " (a link to " + std::string(resolved) + ")";
    }
    return "usage: " + name + " VERB [USER PASSWORD]\n"
           "\n"
           "  --start [USER PASSWORD]      detach; a supervisor runs and restarts the client\n"
           "  --restart [USER PASSWORD]    stop the running instance, then as --start\n"
           "  -d, --debug [USER PASSWORD]  run in the foreground (-d anywhere selects it)\n"
           "  --stop                       stop the running instance\n"
           "  --reload                     have the running instance re-read its settings\n"
           "  -t, --check-config           check the settings and paths the service will use\n"
           "  status [--json]              show what the running instance is doing: the gate\n"
           "                               link, the ports, the tunnels (exit 3: none runs)\n"
           "  drain [SECONDS]              stop accepting, wait up to SECONDS (300) for the\n"
           "                               tunnels to end, then stop as --stop does\n"
           "  status, drain --socket PATH  ask the instance on this control socket\n"
           "  -h, -help                    print the short usage\n"
           "  --help                       print this text\n"
           "  -v, -version, --version      print the version (--version: and its commit)\n"
           "\n"
           "Without USER and PASSWORD on the command line both are read from standard input\n"
           "(prompted for on a terminal).\n"
           "Configuration: " + where + "\n"
           "Exit statuses: 0 stopped by SIGINT, SIGTERM or --stop; 1 refused to start;\n"
           "2 the gate refused the user name or password; 3 the gate was not reached or did\n"
           "not answer the first login; 255 unknown verb or configuration not loaded.\n"
           "status and drain: 0 answered (drain: every tunnel ended first); 1 failed (drain:\n"
           "the time-out passed); 3 nothing runs; 4 the instance does not answer this user.";
}

// Status texts go out at once, also when stdout is a pipe or a file of a service
// manager rather than a terminal.
void status(const char* text) {
    std::puts(text);
    std::fflush(stdout);
}

// ---- terminal echo while the password is typed ------------------------------
// A signal that ends the process mid-prompt must not leave the terminal without
// echo: these handlers restore it and then let the signal do its default work.
struct termios g_savedTermios;
const int kPromptSignals[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP};

void restoreEchoAndReraise(int signal) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &g_savedTermios);
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

// Turns echo off for its lifetime when stdin is a terminal. The switch takes effect
// at once (TCSANOW): an answer typed ahead stays in the input queue and is read as
// the password instead of being discarded. ECHONL lets the terminal itself show the
// Enter that ends the password, so nothing needs to be printed after it.
class EchoOff {
public:
    EchoOff() {
        if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &g_savedTermios) != 0) return;
        handlersSet_ = true;
        for (std::size_t i = 0; i < sizeof(kPromptSignals) / sizeof(kPromptSignals[0]); ++i) {
            struct sigaction action;
            std::memset(&action, 0, sizeof(action));
            ::sigaction(kPromptSignals[i], nullptr, &saved_[i]);
            // A signal the caller chose to ignore stays ignored.
            if (saved_[i].sa_handler == SIG_IGN) continue;
            action.sa_handler = restoreEchoAndReraise;
            sigemptyset(&action.sa_mask);
            ::sigaction(kPromptSignals[i], &action, nullptr);
        }
        struct termios silent = g_savedTermios;
        silent.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK);
        silent.c_lflag |= ECHONL;
        active_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &silent) == 0;
    }
    ~EchoOff() {
        if (active_) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_savedTermios);
        if (handlersSet_) {
            for (std::size_t i = 0; i < sizeof(kPromptSignals) / sizeof(kPromptSignals[0]); ++i) {
                ::sigaction(kPromptSignals[i], &saved_[i], nullptr);
            }
        }
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    bool active_ = false;
    bool handlersSet_ = false;
    struct sigaction saved_[sizeof(kPromptSignals) / sizeof(kPromptSignals[0])];
};

// Reads one whitespace-delimited word into buf; false when the input ends before a
// word begins. A longer word is cut to size - 1 characters and its remainder
// discarded, so it can neither overrun the buffer nor spill into the next answer.
bool readWord(char* buf, std::size_t size) {
    std::size_t length = 0;
    int c = std::getchar();
    while (c != EOF && std::isspace(c)) c = std::getchar();
    if (c == EOF) {
        buf[0] = '\0';
        return false;
    }
    while (c != EOF && !std::isspace(c)) {
        if (length + 1 < size) buf[length++] = static_cast<char>(c);
        c = std::getchar();
    }
    buf[length] = '\0';
    return true;
}

// Asks for the user name and the password on a terminal; from any other standard
// input (a file or pipe of a service manager) reads the same two words without a
// prompt, so nothing is printed back. False, with the reason on standard error,
// when the input ends before both are read: a login with empty credentials would
// only be refused, again and again under the supervisor.
bool promptCredentials(std::string& user, std::string& pwd) {
    const bool terminal = ::isatty(STDIN_FILENO) != 0;
    char answer[kPromptBufferSize];
    std::memset(answer, 0, sizeof(answer));

    if (terminal) {
        status("\n\n");
        std::printf("please enter your username: ");
        std::fflush(stdout);
    }
    if (!readWord(answer, sizeof(answer))) {
        if (terminal) status("");
        std::fputs("no user name given (end of input), exit.\n", stderr);
        return false;
    }
    user = answer;
    std::memset(answer, 0, sizeof(answer));

    if (terminal) {
        std::printf("please enter your password: ");
        std::fflush(stdout);
    }
    bool read = false;
    {
        EchoOff echoOff;
        read = readWord(answer, sizeof(answer));
    }
    pwd = answer;
    std::memset(answer, 0, sizeof(answer));
    if (!read) {
        if (terminal) status("");
        std::fputs("no password given (end of input), exit.\n", stderr);
        return false;
    }
    return true;
}

// Takes the credentials from the command line and wipes the password there, so
// it shows in no process list and is not mistaken for a verb afterwards.
bool takeCredentials(int argc, char* argv[], std::string& user, std::string& pwd) {
    if (argc >= 4) {
        user = argv[2];
        pwd = argv[3];
        std::memset(argv[3], 0, std::strlen(argv[3]));
    }
    if (!user.empty()) return true;
    return promptCredentials(user, pwd);
}

sigset_t routedSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int routed : {SIGINT, SIGTERM, SIGUSR1, SIGHUP, SIGALRM}) sigaddset(&set, routed);
    return set;
}

// Sets the handlers and keeps the routed signals blocked until
// unblockRoutedSignals(): threads made meanwhile inherit the block.
void installSignalDispositions() {
    const sigset_t routed = routedSignals();
    ::pthread_sigmask(SIG_BLOCK, &routed, nullptr);
    for (const int handled : {SIGINT, SIGTERM, SIGUSR1, SIGHUP, SIGALRM}) {
        util::setSignalHandler(handled, sigdeal);
    }
    for (const int ignored : {SIGPIPE, SIGURG, SIGCONT, SIGTTIN, SIGTTOU, SIGIO}) {
        util::setSignalHandler(ignored, SIG_IGN);
    }
}

// Once the worker's threads exist: from now on only the main thread takes the
// routed signals, and one that came meanwhile is handled now.
void unblockRoutedSignals() {
    const sigset_t routed = routedSignals();
    ::pthread_sigmask(SIG_UNBLOCK, &routed, nullptr);
}

// The main loop's longest wait, cut short by a routed signal or by the service
// manager's notifications falling due.
const std::chrono::seconds kMainStep(1);

const char* exitLine(int signal) {
    return signal == SIGTERM ? "received SIGTERM, exit." : "received SIGINT, exit.";
}

// The first login, once the worker runs: this first use creates the gate client,
// which connects and logs in asynchronously on the gate link's thread.
void requestFirstLogin(const std::string& user, const std::string& pwd) {
    Singleton<client_mgr>::instance().NoticeLogin(true, user, pwd, RPCConnectionPtr());
}

// Stops the gate link for good before the worker returns.
void stopClient() { Singleton<client_mgr>::instance().stop(); }

// Under a service manager with a file-descriptor store ($NOTIFY_SOCKET, $FDSTORE > 0):
// the ports and the live plain tunnels go to the store, for the next start to take
// back. Without one, or when the store is not reached, the stop is as ever.
// Under the client's own supervisor (--start) the supervisor is the store (it sends
// SIGTERM at a --restart, and a worker whose first login fails hands back what it
// took), but --stop (SIGINT) ends every tunnel as it always did.
void handOverToStore(int exitSignal) {
    if (supervisor_store::workerSocket() >= 0) {
        if (exitSignal == SIGINT) return;
        fd_store_client supervisor(supervisor_store::workerSocket(),
                                   supervisor_store::workerLimit(), false);
        tunnel_handover::handOver(Singleton<local_relay_mgr>::instance(), supervisor);
        return;
    }
    const std::optional<std::size_t> limit = fd_store_client::limitFromEnvironment();
    if (!limit) return;
    fd_store_client store(fd_store_client::addressFromEnvironment(), *limit);
    if (!store.usable()) {
        LOG_STMT(Warn, "") << "handOver|" << loghelper::kv("msg", "the store is not reachable");
        return;
    }
    tunnel_handover::handOver(Singleton<local_relay_mgr>::instance(), store);
}

// What a previous instance handed over (LISTEN_FDS): the tunnels run on at once,
// before the gate link is up; the ports wait for the gate's orders. Every name taken
// back leaves the store.
void takeBackFromStore() {
    std::string problem;
    inherited_fds inherited = inherited_fds::fromEnvironment(&problem);
    if (!problem.empty()) {
        LOG_STMT(Warn, "") << "takeBack|" << loghelper::kv("err", problem)
                           << loghelper::kv("msg", "inherited descriptors not taken");
    }
    if (inherited.empty()) return;
    // The gate client first: it gives the listener manager its settings and its accept
    // handler. It logs in only when asked.
    Singleton<client_mgr>::instance();
    const std::string address = fd_store_client::addressFromEnvironment();
    std::unique_ptr<fd_store_client> remover;
    if (supervisor_store::workerSocket() >= 0) {
        // The supervisor gave them: it keeps its copies until told to let them go.
        remover = std::make_unique<fd_store_client>(supervisor_store::workerSocket(), 0, false);
    } else if (!address.empty()) {
        remover = std::make_unique<fd_store_client>(address, 0);
    }
    tunnel_handover::takeBack(Singleton<local_relay_mgr>::instance(), inherited,
                              remover && remover->usable() ? remover.get() : nullptr);
}

// The last texts reach a terminal that is read; one that is not read does not
// keep the process from ending.
void flushTerminal() { terminal_writer::instance().flush(kLastTextsWait); }

// The configuration check: every problem on standard error, the effective settings
// on standard output, status 0 when there is none. Nothing is started or connected.
// The paths are checked as the service will meet them (service_check).
int checkConfig(const client_config& config, bool loaded) {
    if (!loaded) {
        std::fprintf(stderr, "%s\n", config.last_error.c_str());
        status("configuration check failed: the file cannot be loaded.");
        return 1;
    }
    std::vector<std::string> problems = config.warnings;
    const service_check::result service =
        service_check::run(config, service_check_settings::fromEnvironment());
    problems.insert(problems.end(), service.problems.begin(), service.problems.end());
    const std::vector<std::string> exposed = config.exposedSecrets();
    problems.insert(problems.end(), exposed.begin(), exposed.end());
    for (const std::string& problem : problems) std::fprintf(stderr, "%s\n", problem.c_str());
    for (const std::string& warning : service.warnings) {
        std::fprintf(stderr, "warning: %s\n", warning.c_str());
    }
    std::fflush(stderr);
    std::fputs(config.effectiveSettings().c_str(), stdout);
    status(("paths checked as user " + service.checkedAs +
            (service.asService ? ", as the service will meet them" : ""))
               .c_str());
    if (problems.empty()) {
        status(("configuration check passed: " + config.config_path).c_str());
        return 0;
    }
    status(("configuration check failed: " + std::to_string(problems.size()) +
            (problems.size() == 1 ? " problem in " : " problems in ") + config.config_path)
               .c_str());
    return 1;
}

void wipe(std::string& secret) {
    if (!secret.empty()) std::memset(&secret[0], 0, secret.size());
    secret.clear();
}

}  // namespace

int main(int argc, char* argv[]) {
    // OpenSSL's own exit-time clean-up would run before the singletons' destructors
    // join the I/O threads, and then the TLS state of those threads could no longer be
    // given back when they end. The process's end gives the global state back anyway.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);

    // Line-buffered even on a pipe or file: every status line leaves at once.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    Verb verb;
    if (argc < 2 || argv[1] == nullptr || !findVerb(argv[1], verb)) {
        status(kLongUsage);
        return -1;
    }
    if (verb == Verb::Help) {
        status(kShortUsage);
        return 0;
    }
    if (verb == Verb::LongHelp) {
        status(longHelp(argv[0]).c_str());
        return 0;
    }
    if (verb == Verb::Version) {
        status(kVersion);
        return 0;
    }
    if (verb == Verb::LongVersion) {
        status(kLongVersion.c_str());
        return 0;
    }

    MemPool::instance().InitPool(1024, 1024);
    MemPool::instance().InitPool(4096, 512);

    client_config& config = Singleton<client_config>::instance();
    // Their output is the answer alone (JSON under --json): the executable's path,
    // which every other verb prints first, would spoil it.
    if (verb == Verb::Status || verb == Verb::Drain) {
        if (!config.initConfig(editedConfigPath(configPath())) && !config.last_error.empty()) {
            std::fprintf(stderr, "%s\n", config.last_error.c_str());
        }
        const std::vector<std::string> rest(argv + 2, argv + argc);
        return verb == Verb::Status ? control_client::status(rest, config.pid_path)
                                    : control_client::drain(rest, config.pid_path);
    }
    const bool loaded = config.initConfig(editedConfigPath(util::getExeDirpath() + "/client.conf"));
    util::SetMonitorLogPath(config.monitor_log);
    if (verb == Verb::Check) return checkConfig(config, loaded);
    if (!loaded) {
        if (!config.last_error.empty()) std::fprintf(stderr, "%s\n", config.last_error.c_str());
        status("support start failed: config file load failed.");
        return -1;
    }
    // Once, by the invocation that read the file: the defaults are used meanwhile.
    for (const std::string& warning : config.warnings) {
        std::fprintf(stderr, "%s\n", warning.c_str());
    }
    const std::string logFolderWarning = service_check::logFolderWarning(config);
    if (verb != Verb::Stop && !logFolderWarning.empty()) {
        std::fprintf(stderr, "warning: %s\n", logFolderWarning.c_str());
    }
    // -t refuses this; a start is only told, so that a running service is not
    // stopped from restarting by a mode an operator has not yet fixed.
    if (verb != Verb::Stop && verb != Verb::Reload) {
        for (const std::string& exposed : config.exposedSecrets()) {
            std::fprintf(stderr, "warning: %s\n", exposed.c_str());
        }
    }

    // Settings that would weaken the program quietly stop every start, before a prompt
    // and before a running instance is stopped for --restart; --stop still works, and
    // --reload leaves the judgement (and its log lines) to the running worker.
    const bool control = verb == Verb::Stop || verb == Verb::Reload;
    if (!control && !config.errors.empty()) {
        for (const std::string& error : config.errors) std::fprintf(stderr, "%s\n", error.c_str());
        std::fprintf(stderr, "not started: fix the settings above in %s\n",
                     config.config_path.c_str());
        return 1;
    }

    // Without a gate every start would only fail its login, and a service restart
    // again and again: refused here, as -t does.
    if (!control && config.gatesvrip.empty()) {
        std::fprintf(stderr,
                     "%s: gatesvrip: no gate address: set gatesvrip to the gate's host name or "
                     "IP address\n",
                     config.config_path.c_str());
        return 1;
    }

    std::string user;
    std::string pwd;
    if (!control && !takeCredentials(argc, argv, user, pwd)) return 1;

    if (!util::SvrStdInit(argc, argv, config.pid_path, kModuleName, kModuleName, 1, 1)) {
        status("ERROR: client daemonize failed");
        return -1;
    }

    installSignalDispositions();
    server_mgr::chgFileNum(5000);
    loghelper::Severity_Level threshold = loghelper::Info;
    loghelper::thresholdFor(config.log_level, threshold);  // Info where it is not a level
    loghelper::init(config.log_dir_path_linux, config.log_file_name, threshold);
    // The journal then tells what went wrong without the log file, which only root reads.
    if (loghelper::underServiceManager()) loghelper::enableJournalLines();
    LOG_STMT(Info, "") << "client start|" << loghelper::kv("serverip", config.gatesvrip)
                       << loghelper::kv("serverport", config.gatesvrport);

    client_stats& stats = Singleton<client_stats>::instance();
    service_notifier notifier(service_notifier::fromEnvironment());
    if (notifier.enabled()) stats.setStatusListener([&notifier] { notifier.statusChanged(); });
    // The service manager hears of the end first; the listener goes before the notifier.
    std::shared_ptr<control_server> controlSocket;
    const auto finish = [&](int exitStatus, bool handOver) {
        notifier.stopping();
        // No status request reads the gate client while it stops.
        if (controlSocket) controlSocket->stop();
        // The gate link still answers flags while the hand-over lets the connections
        // accepted last become tunnels.
        if (handOver) handOverToStore(g_exitSignal.load());
        stopClient();
        stats.setStatusListener(nullptr);
        loghelper::finishJournal();
        flushTerminal();
        terminal_writer::errors().flush(kLastTextsWait);
        return exitStatus;
    };

    config_reloader reloader(config);
    // What --reload waits for; a state folder that cannot be written leaves it
    // waiting in vain, which it says.
    reload_outcome outcome(reload_outcome::pathIn(
        util::StateFolder(config.pid_path, kModuleName, verb == Verb::Debug)));
    takeBackFromStore();
    requestFirstLogin(user, pwd);
    wipe(pwd);
    {
        // `client status` and `client drain` ask here; the client runs on without it.
        const client_status view(std::chrono::steady_clock::now());
        auto server = std::make_shared<control_server>(
            [view](const std::string& request) { return view.answer(request); });
        std::string why;
        const std::string where = control_server::socketPathFor(config.pid_path);
        if (server->start(where, why)) {
            controlSocket = server;
            LOG_STMT(Info, "") << "control_server|" << loghelper::kv("path", where)
                               << loghelper::kv("msg", "ok");
        } else {
            LOG_STMT(Warn, "") << "control_server|" << loghelper::kv("path", where)
                               << loghelper::kv("err", why)
                               << loghelper::kv("msg", "no control socket: status and drain unavailable");
        }
    }
    unblockRoutedSignals();

    int loginFailedStatus = 0;
    while (!g_bExit.load()) {
        notifier.waitStep(kMainStep);
        if (g_statsWanted.exchange(false)) loghelper::logStats(stats.statsLine());
        if (g_reloadWanted.exchange(false)) {
            notifier.reloading();
            reloader.reload();
            if (!outcome.record(reloader.refusal())) {
                LOG_STMT(Warn, "")
                    << "reload_outcome|" << loghelper::kv("error", std::strerror(errno))
                    << loghelper::kv("msg", "outcome not written for --reload");
            }
            notifier.reloaded(reloader.refusal());
        }
        // A failed first login ends the worker; its text is already printed.
        if (Singleton<client_mgr>::instance().exitRequested(loginFailedStatus)) {
            util::ReportFailedLogin();
            // Tunnels taken back from a store run without the gate: they go back to it,
            // for the start after this one (systemd restarts an unreached gate's client).
            return finish(loginFailedStatus, true);
        }
        const bool loggedIn = stats.loginState() == client_stats::LoginState::logged_in;
        loghelper::journalStep(loggedIn);
        // The login state asked again when the notifier needs it: the gate link's
        // thread may log in meanwhile.
        notifier.update(service_notifier::clock::now(),
                        [&stats] {
                            return stats.loginState() == client_stats::LoginState::logged_in;
                        },
                        [&stats] {
                            // After a forced logout the status says why.
                            const std::string why =
                                Singleton<client_mgr>::instance().logoutReason();
                            return why.empty() ? stats.statusText()
                                               : stats.statusText() + "; " + why;
                        });
    }
    LOG_STMT(Error, "") << exitLine(g_exitSignal.load());
    terminal_writer::print("exit.\n");
    return finish(0, true);
}
