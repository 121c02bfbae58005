// The command line of the built client program: verbs, texts, prompts and exit
// statuses, each run from a private copy of the program.
#include "client_sandbox.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "child_process.h"
#include "terminal_session.h"
#include "wait_until.h"

namespace {

using client_test::ClientSandbox;
using client_test::RunResult;
using client_test::TerminalSession;

const std::string kLongUsage =
    "usage:\n./client --start|--stop|--restart\n\n you can specify the user name and password "
    "in the command line. \n for example: ./client --start username pwd\n";
const std::string kShortUsage = "usage:\n./support --start|--stop|--restart\n";
const std::string kConfigFailed = "support start failed: config file load failed.\n";

// The version the package gets: the first line of debian/changelog,
// "client (1.2.3) unstable; ...".
std::string changelogVersion() {
    const std::string first = client_test::readFile(CLIENT_SOURCE_DIR "/debian/changelog");
    const std::string::size_type open = first.find(" (");
    const std::string::size_type close = first.find(')', open);
    if (open == std::string::npos || close == std::string::npos) return "(none)";
    return first.substr(open + 2, close - open - 2);
}

// The output of a command, or empty when it fails.
std::string commandOutput(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buf[256];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof(buf), pipe)) > 0;) out.append(buf, n);
    return ::pclose(pipe) == 0 ? out : std::string();
}

enum class Conf { None, Valid, Broken, Malformed, Shipped, NoSlash };

// `-t` as root checks paths as the package's user where it exists; told to check as
// the test's own user, it reads the test's private folders the same on every machine.
std::string checkAsTheTest() {
    const passwd* self = ::getpwuid(::geteuid());
    return "CLIENT_CHECK_USER=" + std::string(self != nullptr ? self->pw_name : "root");
}

struct CliCase {
    const char* name;
    std::vector<std::string> args;
    Conf conf;
    std::string stdinText;
    int status;
    // Exact stdout; "@exe" stands for the line getExeDirpath prints first.
    std::string exactOut;
    std::vector<std::string> outContains;
    std::vector<std::string> outLacks;
    std::string errContains;
    bool daemonizes;
};

TEST(ClientCli, VerbTable) {
    // Cut to 99 characters, the long answers below log in as this user.
    const std::string longUser(1000, 'a');
    const std::string longPwd(1000, 'b');
    const std::string version = "client " + changelogVersion() + "\n";
    const std::vector<CliCase> cases = {
        {"no argument", {}, Conf::Valid, "", 255, kLongUsage, {}, {}, "", false},
        {"verb without dashes", {"start"}, Conf::Valid, "", 255, kLongUsage, {}, {}, "", false},
        {"verbs are case-sensitive", {"--START"}, Conf::Valid, "", 255, kLongUsage, {}, {}, "",
         false},
        {"-h", {"-h"}, Conf::Valid, "", 0, kShortUsage, {}, {}, "", false},
        {"-help", {"-help", "x"}, Conf::Valid, "", 0, kShortUsage, {}, {}, "", false},
        // --help is the program's own: its real name, every verb and option, the file.
        {"--help", {"--help"}, Conf::None, "", 0, "",
         {"usage: client VERB [USER PASSWORD]\n", "\n  --start [USER PASSWORD] ", "\n  --restart ",
          "\n  -d, --debug ", "\n  --stop ", "\n  -t, --check-config ", "\n  -h, -help ",
          "\n  --help ", "\n  -v, -version, --version ", "\nConfiguration: /tmp/client-sandbox-",
          "/client.conf\n", "\nExit statuses: "},
         {"./support", "./client"}, "", false},
        {"-v without client.conf", {"-v"}, Conf::None, "", 0, version, {}, {}, "", false},
        {"-version", {"-version"}, Conf::None, "", 0, version, {}, {}, "", false},
        {"missing client.conf stops before any prompt", {"--start"}, Conf::None, "bob pw\n", 255,
         "@exe" + kConfigFailed, {}, {}, "client.conf: no such file", false},
        {"broken client.conf shows the parser's reason", {"--debug", "alice", "pw"}, Conf::Broken,
         "", 255, "@exe" + kConfigFailed, {}, {}, "client.conf", false},
        // A value that is no number keeps its default and is named once, with its line.
        {"a port that is no number", {"--stop"}, Conf::Malformed, "", 0, "@exe", {}, {},
         "client.conf:6: gatesvrport: \"abc\" is not a whole number", false},
        // The configuration check: problems on standard error, the effective settings
        // and the verdict on standard output, nothing started.
        {"-t on a sound file", {"-t"}, Conf::Valid, "", 0, "",
         {"\n[server]\ngatesvrip=127.0.0.1\n", "\ngate_proxy=\nrelay_proxy=\n",
          "\nconfiguration check passed: "},
         {}, "", false},
        {"--check-config names the problem", {"--check-config"}, Conf::Malformed, "", 1, "",
         {"\ngatesvrport=7777\n", "\nconfiguration check failed: 1 problem in "}, {},
         "client.conf:6: gatesvrport: \"abc\" is not a whole number", false},
        {"-t without a file", {"-t"}, Conf::None, "", 1,
         "@execonfiguration check failed: the file cannot be loaded.\n", {}, {},
         "client.conf: no such file", false},
        // The shipped example names no gate: the check and the start refuse at once.
        {"-t on the shipped example", {"-t"}, Conf::Shipped, "", 1, "",
         {"\nconfiguration check failed: 1 problem in "}, {},
         "gatesvrip: no gate address: set gatesvrip to the gate's host name or IP address\n",
         false},
        {"a start without a gate address", {"-d", "bob", "pw"}, Conf::Shipped, "", 1, "@exe", {},
         {}, "gatesvrip: no gate address: set gatesvrip to the gate's host name or IP address\n",
         false},
        // A log folder without its "/" is said, and its name kept.
        {"-t on a log folder without its slash", {"-t"}, Conf::NoSlash, "", 0, "",
         {"\nconfiguration check passed: "}, {},
         "/logs\" does not end with \"/\": the log files are named ", false},
        {"--stop with nothing running asks nothing and says nothing", {"--stop"}, Conf::Valid,
         "bob pw\n", 0, "@exe", {}, {}, "", false},
        {"--stop ignores further words", {"--stop", "bob", "pw"}, Conf::Valid, "bob pw\n", 0,
         "@exe", {}, {}, "", false},
        // Standard input that is no terminal gives both words without any prompt.
        {"--start with one word reads both", {"--start", "word"}, Conf::Valid, "bob secret\n",
         0, "", {}, {"please enter", "secret"}, "", true},
        {"--start with an empty user name reads both", {"--start", "", "pw"}, Conf::Valid,
         "bob secret\n", 0, "", {}, {"please enter", "secret"}, "", true},
        {"a word beyond the buffer is cut, not overrun", {"--start"}, Conf::Valid,
         longUser + "\n" + longPwd + "\n", 0, "", {}, {"please enter"}, "", true},
        // The input ends before both words: refused before any login or detaching.
        {"end of input before the user name", {"--start"}, Conf::Valid, "", 1, "@exe", {}, {},
         "no user name given (end of input), exit.\n", false},
        {"only blanks before the end of input", {"-d", "", "pw"}, Conf::Valid, " \n\t\n", 1,
         "@exe", {}, {}, "no user name given (end of input), exit.\n", false},
        {"end of input before the password", {"-d"}, Conf::Valid, "bob\n", 1, "@exe", {}, {},
         "no password given (end of input), exit.\n", false},
    };

    for (const CliCase& c : cases) {
        SCOPED_TRACE(c.name);
        ClientSandbox box;
        // The check's verdict must not hang on whether the package's user exists here.
        box.env = {checkAsTheTest()};
        if (c.conf == Conf::Valid) box.writeConfig();
        if (c.conf == Conf::Malformed) {
            client_test::writeFile(box.dir + "/client.conf",
                                   "[default]\npid_path=" + box.dir +
                                       "/run\n[server]\ngatesvrip=127.0.0.1\n\ngatesvrport=abc\n");
        }
        if (c.conf == Conf::Shipped) {
            // Its log and pid folders are those of the package: kept inside the sandbox.
            std::string text = client_test::readFile(CLIENT_SOURCE_DIR "/client.conf.example");
            for (const std::string key : {"log_dir_path_linux=", "pid_path="}) {
                const std::string::size_type at = text.find("\n" + key) + 1;
                text.replace(at, text.find('\n', at) - at, key + box.dir + "/var/");
            }
            client_test::writeFile(box.dir + "/client.conf", text);
        }
        if (c.conf == Conf::NoSlash) {
            client_test::writeFile(box.dir + "/client.conf",
                                   "[default]\nlog_dir_path_linux=" + box.dir +
                                       "/logs\npid_path=" + box.dir +
                                       "/run\n[server]\ngatesvrip=127.0.0.1\n");
        }
        if (c.conf == Conf::Broken) {
            client_test::writeFile(box.dir + "/client.conf",
                                   "[default]\npid_path=" + box.dir +
                                       "\n[server]\ngatesvrip=a\ngatesvrip=b\n");
        }

        // A daemonized worker ends after a failed first login: give it a gate that
        // knows the prompted users.
        if (c.daemonizes) {
            ASSERT_TRUE(box.startGate(
                {{"bob", "secret"}, {std::string(99, 'a'), std::string(99, 'b')}}));
        }

        const RunResult r = box.run(c.args, c.stdinText);
        EXPECT_EQ(r.status, c.status);
        if (!c.exactOut.empty()) {
            std::string expected = c.exactOut;
            const std::string::size_type at = expected.find("@exe");
            if (at != std::string::npos) expected.replace(at, 4, box.exe() + "\n");
            EXPECT_EQ(r.out, expected);
        }
        for (const std::string& text : c.outContains) {
            EXPECT_NE(r.out.find(text), std::string::npos) << "missing: " << text << "\n" << r.out;
        }
        for (const std::string& text : c.outLacks) {
            EXPECT_EQ(r.out.find(text), std::string::npos) << "unexpected: " << text;
        }
        if (!c.errContains.empty()) {
            EXPECT_NE(r.err.find(c.errContains), std::string::npos) << r.err;
        }
        if (c.daemonizes) {
            // Logged in with the prompted answers, not with the command line's words.
            EXPECT_TRUE(waitUntil([&] {
                return client_test::readFile(r.outPath).find("login successful.") !=
                       std::string::npos;
            })) << client_test::readFile(r.outPath) << box.gateOutput();
            EXPECT_GT(box.workerPid(), 0);
        } else {
            EXPECT_FALSE(std::filesystem::exists(box.pidFile()));
        }
    }
}

// One version, the changelog's: -v and -version print it as it stands; --version adds
// the commit the program was built from, which a build from a git checkout knows.
TEST(ClientCli, VersionIsTheChangelogsAndLongVersionNamesTheCommit) {
    const std::string version = changelogVersion();
    ASSERT_NE(version, "(none)");
    ClientSandbox box;
    for (const char* verb : {"-v", "-version"}) {
        const RunResult r = box.run({verb});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "client " + version + "\n") << verb;
    }
    const RunResult r = box.run({"--version"});
    EXPECT_EQ(r.status, 0);
    const std::string head = "client " + version;
    ASSERT_EQ(r.out.compare(0, head.size(), head), 0) << r.out;
    const bool fromGit = std::filesystem::exists(CLIENT_SOURCE_DIR "/.git") &&
                         !commandOutput("git -C " CLIENT_SOURCE_DIR " rev-parse HEAD").empty();
    if (!fromGit) {
        EXPECT_EQ(r.out, head + "\n");
        return;
    }
    const std::string tail = r.out.substr(head.size());
    const std::string lead = ", commit ";
    ASSERT_EQ(tail.compare(0, lead.size(), lead), 0) << r.out;
    std::string commit = tail.substr(lead.size(), tail.size() - lead.size() - 1);
    if (commit.size() > 6 && commit.compare(commit.size() - 6, 6, "-dirty") == 0) {
        commit.resize(commit.size() - 6);
    }
    ASSERT_GE(commit.size(), 7u) << r.out;
    EXPECT_EQ(commit.find_first_not_of("0123456789abcdef"), std::string::npos) << r.out;
    // A commit of this repository (the tree may have moved on since the build).
    EXPECT_FALSE(
        commandOutput("git -C " CLIENT_SOURCE_DIR " rev-parse --verify --quiet " + commit +
                      "^{commit}")
            .empty())
        << commit;
}

// A proxy password in a client.conf every user may read: -t refuses it, naming the
// key, and every start mode says so before it goes on; the password shows nowhere.
// With group read only, as the package installs the file, -t passes.
TEST(ClientCli, ProxyPasswordInAFileOthersCanRead) {
    const std::string password = "Pw-5c1e-never-shown";
    ClientSandbox box;
    box.writeConfig();
    const std::string conf = box.dir + "/client.conf";
    client_test::writeFile(conf, client_test::readFile(conf) + "gate_proxy=http://alice:" +
                                     password + "@127.0.0.1:3128\n");
    const std::string named =
        ": gate_proxy: holds a proxy password, and the file is readable by every user (mode "
        "0644): chmod o-r " + conf + "\n";
    const struct {
        const char* name;
        std::vector<std::string> args;
        unsigned mode;
        int status;
        std::string err;  // empty: nothing about the password
        std::string out;
    } cases[] = {
        {"-t refuses", {"-t"}, 0644, 1, named, "\nconfiguration check failed: 1 problem in "},
        {"-t with group read", {"-t"}, 0640, 0, "", "\nconfiguration check passed: "},
        // Standard input ends at once: each start stops at the credentials, after the
        // warning.
        {"-d warns", {"-d"}, 0644, 1, "warning: " + conf + ":" , ""},
        {"--start warns", {"--start"}, 0644, 1, "warning: " + conf + ":", ""},
        {"--restart warns", {"--restart"}, 0644, 1, "warning: " + conf + ":", ""},
        {"--start with group read", {"--start"}, 0640, 1, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(::chmod(conf.c_str(), c.mode), 0);
        const RunResult r = box.run(c.args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        if (c.err.empty()) {
            EXPECT_EQ(r.err.find("gate_proxy"), std::string::npos) << r.err;
        } else {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(named), std::string::npos) << r.err;
        }
        EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        if (c.args[0] == std::string("-t")) {
            EXPECT_NE(r.out.find("\ngate_proxy=http://alice:***@127.0.0.1:3128\n"),
                      std::string::npos)
                << r.out;
        }
        EXPECT_EQ((r.out + r.err).find(password), std::string::npos) << r.out << r.err;
    }
}

// Where client.conf beside the program is a link, as the package makes it, the check
// names the file the link leads to: the one the operator edits.
TEST(ClientCli, CheckNamesTheFileTheLinkLeadsTo) {
    ClientSandbox box;
    box.writeConfig();
    const std::string link = box.dir + "/client.conf";
    const std::string edited = box.dir + "/etc/client.conf";
    std::filesystem::create_directories(box.dir + "/etc");
    std::filesystem::rename(link, edited);
    for (const std::string& target : {edited, std::string("etc/client.conf")}) {
        SCOPED_TRACE(target);
        std::filesystem::remove(link);
        std::filesystem::create_symlink(target, link);
        client_test::writeFile(edited, client_test::readFile(edited) + "relay_tls=maybe\n");
        const RunResult r = box.run({"-t"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(edited + ":"), std::string::npos) << r.err;
        EXPECT_NE(r.out.find("\nconfiguration check failed: 1 problem in " + edited + "\n"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ((r.out + r.err).find(link + ":"), std::string::npos) << r.out << r.err;
        std::string text = client_test::readFile(edited);
        text.resize(text.size() - std::string("relay_tls=maybe\n").size());
        client_test::writeFile(edited, text);
    }
}

// A program installed deep down (its path far longer than any fixed buffer) reads the
// client.conf beside itself: the check names that file, and a foreground run logs in
// with it and ends cleanly.
TEST(ClientCli, ConfigurationBesideAnExecutableWithALongPath) {
    ClientSandbox box;
    box.writeConfig();
    ASSERT_TRUE(box.startGate({{"alice", "s3cret"}}));
    std::string deep = box.dir;
    for (int i = 0; i < 7; ++i) deep += "/" + std::string(200, static_cast<char>('m' + i));
    std::filesystem::create_directories(deep);
    std::filesystem::copy_file(box.exe(), deep + "/client");
    std::filesystem::permissions(deep + "/client", std::filesystem::perms::owner_all);
    client_test::writeFile(deep + "/client.conf", client_test::readFile(box.dir + "/client.conf"));

    client_test::ChildOptions options;
    options.dir = box.dir;
    options.env = {checkAsTheTest()};
    options.stdoutPath = box.dir + "/deep-check.out";
    options.stderrPath = box.dir + "/deep-check.err";
    EXPECT_EQ(client_test::waitChild(client_test::spawnChild({deep + "/client", "-t"}, options)), 0)
        << client_test::readFile(options.stderrPath);
    const std::string checked = client_test::readFile(options.stdoutPath);
    EXPECT_EQ(checked.rfind(deep + "/client\n", 0), 0u) << checked;
    EXPECT_NE(checked.find("\nconfiguration check passed: " + deep + "/client.conf\n"),
              std::string::npos)
        << checked;

    options.stdoutPath = box.dir + "/deep-run.out";
    options.stderrPath = box.dir + "/deep-run.err";
    const pid_t run = client_test::spawnChild({deep + "/client", "-d", "alice", "s3cret"}, options);
    EXPECT_TRUE(waitUntil([&] {
        return client_test::readFile(options.stdoutPath).find("login successful.") !=
               std::string::npos;
    })) << client_test::readFile(options.stdoutPath) << client_test::readFile(options.stderrPath);
    EXPECT_EQ(client_test::stopChild(run), 0) << client_test::readFile(options.stderrPath);
}

// The user `-t` checks paths as, named in CLIENT_CHECK_USER: the test's own user reads
// the sandbox, nobody (only root may become it) cannot read the folder that is the
// test's alone, and a user that does not exist fails the check rather than being
// replaced by another.
TEST(ClientCli, CheckAsTheNamedUser) {
    struct Case {
        const char* name;
        std::string user;
        bool needsRoot;
        int status;
        std::string checkedAs;
        std::string errContains;  // "@" stands for the sandbox
    };
    const std::string self = checkAsTheTest().substr(std::string("CLIENT_CHECK_USER=").size());
    const std::vector<Case> cases = {
        {"the test's own user", self, false, 0, self, ""},
        {"a user who cannot read the sandbox", "nobody", true, 1, "nobody",
         "@/client.conf:2: log_dir_path_linux: @/logs: Permission denied\n"},
        {"a user that does not exist", "no-such-user-for-the-check", false, 1, self,
         "CLIENT_CHECK_USER: no-such-user-for-the-check: no such user (paths checked as " + self +
             ")\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) continue;
        ClientSandbox box;
        box.writeConfig();
        box.env = {"CLIENT_CHECK_USER=" + c.user};
        const RunResult r = box.run({"-t"});
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE(r.out.find("\npaths checked as user " + c.checkedAs + "\n"), std::string::npos)
            << r.out;
        std::string err = c.errContains;
        for (std::string::size_type at; (at = err.find('@')) != std::string::npos;) {
            err.replace(at, 1, box.dir);
        }
        if (err.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_NE(r.err.find(err), std::string::npos) << r.err;
        }
    }
}

// On a terminal the user name is echoed as typed, the password never is, and the
// terminal has its echo back once the password is read.
TEST(ClientCli, PasswordIsNotEchoedOnATerminal) {
    ClientSandbox box;
    box.writeConfig();
    ASSERT_TRUE(box.startGate({{"alice", "hunter2"}}));
    TerminalSession term(box.dir, {box.exe(), "-d"});
    ASSERT_GT(term.pid(), 0);

    ASSERT_TRUE(term.waitShown("please enter your username: ")) << term.shown();
    ASSERT_TRUE(term.type("alice\n"));
    ASSERT_TRUE(term.waitShown("please enter your password: ")) << term.shown();
    ASSERT_TRUE(term.type("hunter2\n"));
    EXPECT_TRUE(term.waitShown("login successful.")) << term.shown();

    // Echo is back on: a line typed now shows up again.
    ASSERT_TRUE(term.type("echoed\n"));
    EXPECT_TRUE(term.waitShown("echoed"));
    EXPECT_EQ(term.interrupt(), 0);

    EXPECT_NE(term.shown().find("alice"), std::string::npos);
    EXPECT_EQ(term.shown().find("hunter2"), std::string::npos) << term.shown();
    // The Enter after the password shows as one line end, from the terminal itself.
    EXPECT_NE(term.shown().find("please enter your password: \r\nlogin successful."),
              std::string::npos)
        << term.shown();
    EXPECT_NE(term.shown().find("exit."), std::string::npos) << term.shown();
}

// Both answers pasted at once, before the password prompt: the password typed
// ahead is read, not thrown away with the switch of the echo, and no extra line
// end follows it.
TEST(ClientCli, TypedAheadPasswordIsKept) {
    ClientSandbox box;
    box.writeConfig();
    ASSERT_TRUE(box.startGate({{"alice", "hunter2"}}));
    TerminalSession term(box.dir, {box.exe(), "-d"});
    ASSERT_GT(term.pid(), 0);

    ASSERT_TRUE(term.waitShown("please enter your username: ")) << term.shown();
    ASSERT_TRUE(term.type("alice\nhunter2\n"));
    EXPECT_TRUE(term.waitShown("login successful.")) << term.shown();
    EXPECT_EQ(term.interrupt(), 0);
    EXPECT_EQ(term.shown().find("please enter your password: \r\n"), std::string::npos)
        << term.shown();
}

// Credentials from a file on standard input, as a service manager gives them: the
// password shows in no process's command line or environment, in no log and in
// nothing printed.
TEST(ClientCli, CredentialsOnStandardInputStayPrivate) {
    ClientSandbox box;
    box.writeConfig();
    const std::string pwd = "stdin-only-" + std::to_string(::getpid()) + "-pw";
    ASSERT_TRUE(box.startGate({{"carol", pwd}}));
    const pid_t start = box.spawn({"--start"}, "carol\n" + pwd + "\n", "start.out", "start.err");
    ASSERT_EQ(ClientSandbox::waitExit(start), 0);
    ASSERT_TRUE(waitUntil([&] {
        return box.startOutput().find("login successful.") != std::string::npos;
    })) << box.startOutput() << box.gateOutput();

    std::size_t scanned = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        for (const char* file : {"/cmdline", "/environ"}) {
            const std::string text = client_test::readFile(entry.path().string() + file);
            EXPECT_EQ(text.find(pwd), std::string::npos) << entry.path() << file;
        }
        ++scanned;
    }
    EXPECT_GT(scanned, 2u);
    std::string written = box.workerLog() + box.monitorLog() + box.startOutput() +
                          client_test::readFile(box.dir + "/start.err");
    EXPECT_EQ(written.find(pwd), std::string::npos);
    EXPECT_EQ(written.find("please enter"), std::string::npos) << written;
    EXPECT_NE(box.workerLog().find("client start|"), std::string::npos);
}

}  // namespace
