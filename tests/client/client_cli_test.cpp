// The command line of the built client program: verbs, texts, prompts and exit
// statuses, each run from a private copy of the program.
#include "client_sandbox.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>

namespace {

using client_test::ClientSandbox;
using client_test::RunResult;

const std::string kLongUsage =
    "usage:\n./client --start|--stop|--restart\n\n you can specify the user name and password "
    "in the command line. \n for example: ./client --start username pwd\n";
const std::string kShortUsage = "usage:\n./support --start|--stop|--restart\n";
const std::string kConfigFailed = "support start failed: config file load failed.\n";
const std::string kPrompts =
    "\n\n\nplease enter your username: please enter your password: ";

enum class Conf { None, Valid, Broken };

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
    const std::vector<CliCase> cases = {
        {"no argument", {}, Conf::Valid, "", 255, kLongUsage, {}, {}, "", false},
        {"verb without dashes", {"start"}, Conf::Valid, "", 255, kLongUsage, {}, {}, "", false},
        {"verbs are case-sensitive", {"--START"}, Conf::Valid, "", 255, kLongUsage, {}, {}, "",
         false},
        {"-h", {"-h"}, Conf::Valid, "", 0, kShortUsage, {}, {}, "", false},
        {"-help", {"-help", "x"}, Conf::Valid, "", 0, kShortUsage, {}, {}, "", false},
        {"-v without client.conf", {"-v"}, Conf::None, "", 0, "client 1.0.0\n", {}, {}, "", false},
        {"-version", {"-version"}, Conf::None, "", 0, "client 1.0.0\n", {}, {}, "", false},
        {"missing client.conf stops before any prompt", {"--start"}, Conf::None, "bob pw\n", 255,
         "@exe" + kConfigFailed, {}, {}, "client.conf: no such file", false},
        {"broken client.conf shows the parser's reason", {"--debug", "alice", "pw"}, Conf::Broken,
         "", 255, "@exe" + kConfigFailed, {}, {}, "client.conf", false},
        {"--stop with nothing running asks nothing and says nothing", {"--stop"}, Conf::Valid,
         "bob pw\n", 0, "@exe", {}, {}, "", false},
        {"--stop ignores further words", {"--stop", "bob", "pw"}, Conf::Valid, "bob pw\n", 0,
         "@exe", {}, {}, "", false},
        {"--start with one word prompts for both", {"--start", "word"}, Conf::Valid,
         "bob secret\n", 0, "", {kPrompts}, {"secret"}, "", true},
        {"--start with an empty user name prompts for both", {"--start", "", "pw"}, Conf::Valid,
         "bob secret\n", 0, "", {kPrompts}, {"secret"}, "", true},
        {"a prompted word beyond the buffer is cut, not overrun", {"--start"}, Conf::Valid,
         longUser + "\n" + longPwd + "\n", 0, "", {kPrompts}, {}, "", true},
    };

    for (const CliCase& c : cases) {
        SCOPED_TRACE(c.name);
        ClientSandbox box;
        if (c.conf == Conf::Valid) box.writeConfig();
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
            EXPECT_TRUE(client_test::waitFor([&] {
                return client_test::readFile(r.outPath).find("login successful.") !=
                       std::string::npos;
            })) << client_test::readFile(r.outPath) << box.gateOutput();
            EXPECT_GT(box.workerPid(), 0);
        } else {
            EXPECT_FALSE(std::filesystem::exists(box.pidFile()));
        }
    }
}

// Reads the pty master until text has arrived (or 5 s have passed).
bool readUntil(int master, std::string& seen, const std::string& text) {
    return client_test::waitFor([&] {
        pollfd p{master, POLLIN, 0};
        while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
            char buf[256];
            const ssize_t n = ::read(master, buf, sizeof(buf));
            if (n <= 0) break;
            seen.append(buf, static_cast<std::size_t>(n));
        }
        return seen.find(text) != std::string::npos;
    });
}

// On a terminal the user name is echoed as typed, the password never is, and the
// terminal has its echo back once the password is read.
TEST(ClientCli, PasswordIsNotEchoedOnATerminal) {
    ClientSandbox box;
    box.writeConfig();
    ASSERT_TRUE(box.startGate({{"alice", "hunter2"}}));

    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string slavePath = ::ptsname(master);

    std::string exe = box.exe();
    std::string verb = "-d";
    char* argv[] = {&exe[0], &verb[0], nullptr};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        const int slave = ::open(slavePath.c_str(), O_RDWR);
        if (slave < 0 || ::chdir(box.dir.c_str()) != 0) ::_exit(126);
        ::dup2(slave, 0);
        ::dup2(slave, 1);
        ::dup2(slave, 2);
        ::signal(SIGINT, SIG_DFL);
        ::execv(argv[0], argv);
        ::_exit(127);
    }

    std::string seen;
    ASSERT_TRUE(readUntil(master, seen, "please enter your username: ")) << seen;
    ASSERT_EQ(::write(master, "alice\n", 6), 6);
    ASSERT_TRUE(readUntil(master, seen, "please enter your password: ")) << seen;
    ASSERT_EQ(::write(master, "hunter2\n", 8), 8);
    EXPECT_TRUE(readUntil(master, seen, "login successful.")) << seen;

    // Echo is back on: a line typed now shows up again.
    ASSERT_EQ(::write(master, "echoed\n", 7), 7);
    EXPECT_TRUE(readUntil(master, seen, "echoed"));
    ::kill(pid, SIGINT);
    EXPECT_EQ(ClientSandbox::waitExit(pid), 0);
    readUntil(master, seen, "exit.");
    ::close(master);

    EXPECT_NE(seen.find("alice"), std::string::npos);
    EXPECT_EQ(seen.find("hunter2"), std::string::npos) << seen;
    EXPECT_NE(seen.find("exit."), std::string::npos) << seen;
}

}  // namespace
