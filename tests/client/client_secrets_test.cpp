// The password, its MD5 text and the connection flags never show where others can
// read them: in the log files, the monitor log, the texts on the terminal, or the
// command line and environment (/proc/<pid>/cmdline, /proc/<pid>/environ) of the
// supervisor or the worker, in every way the client can be started.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "client_sandbox.h"
#include "client_stack_test.h"
#include "dev_text.h"
#include "scenario_figures.h"
#include "terminal_session.h"
#include "text_file.h"
#include "process/util.h"
#include "wait_until.h"

namespace {

using namespace client_test;

// A process's command line or environment with its NUL separators made blanks.
std::string procText(pid_t pid, const char* what) {
    std::string text = readFile("/proc/" + std::to_string(pid) + "/" + what);
    for (char& c : text) {
        if (c == '\0') c = ' ';
    }
    return text;
}

class Secrets : public ClientStackTest {
protected:
    Secrets() {
        password = "Pw-7f3c-never-shown";
        flagBase = "FLAG-9d1e-";
    }
};

TEST_F(Secrets, NeverInLogsTextsCommandLinesOrEnvironmentsInAnyStartMode) {
    build(Layout());
    const std::string md5 = util::getmd5(password);
    // Everything each mode let others see: texts on its terminal and /proc entries.
    std::string seen;
    size_t processesLookedAt = 0;
    size_t tunnels = 0;

    // Once logged in: two tunnels (so that flags are used), then the processes' entries.
    const auto inspect = [&](const std::string& mode, const std::vector<pid_t>& pids) {
        SCOPED_TRACE(mode);
        for (unsigned i = 0; i < 2; ++i) {
            EXPECT_TRUE(freshTunnelWorks(2000, i));
            ++tunnels;
        }
        for (pid_t pid : pids) {
            ASSERT_GT(pid, 0);
            const std::string cmdline = procText(pid, "cmdline");
            const std::string environ = procText(pid, "environ");
            EXPECT_NE(cmdline.find("/client"), std::string::npos) << "not the client: " << cmdline;
            seen += mode + " cmdline: " + cmdline + "\n" + mode + " environ: " + environ + "\n";
            ++processesLookedAt;
        }
    };
    // Logged in and the mapping open: the gate's open order follows the login, and a
    // tunnel tried in between would find the port closed.
    const auto mapped = [&](const std::string& outName) {
        const std::string out = readFile(box.dir + "/" + outName);
        return out.find("login successful.") != std::string::npos &&
               out.find(readyText()) != std::string::npos;
    };
    const auto daemonUp = [&](const std::string& outName) {
        return waitUntil([&] { return box.workerPid() > 0 && mapped(outName); },
                       std::chrono::seconds(15));
    };
    const auto stopDaemon = [&] {
        const RunResult stop = box.run({"--stop"});
        EXPECT_EQ(stop.status, 0) << stop.out << stop.err;
    };

    {  // -d with the credentials on the command line
        client = box.spawn({"-d", "demo", password}, "", "d-args.out", "d-args.err");
        ASSERT_TRUE(waitUntil([&] { return mapped("d-args.out"); }));
        inspect("-d, command line", {client});
        ::kill(client, SIGINT);
        EXPECT_EQ(ClientSandbox::waitExit(client), 0);
        client = -1;
    }
    {  // -d with the credentials on standard input (a service manager's way)
        client = box.spawn({"-d"}, "demo\n" + password + "\n", "d-stdin.out", "d-stdin.err");
        ASSERT_TRUE(waitUntil([&] { return mapped("d-stdin.out"); }))
            << readFile(box.dir + "/d-stdin.err");
        inspect("-d, standard input", {client});
        ::kill(client, SIGINT);
        EXPECT_EQ(ClientSandbox::waitExit(client), 0);
        client = -1;
    }
    {  // --start with the credentials on the command line
        EXPECT_EQ(ClientSandbox::waitExit(
                      box.spawn({"--start", "demo", password}, "", "s-args.out", "s-args.err")),
                  0);
        ASSERT_TRUE(daemonUp("s-args.out")) << readFile(box.dir + "/s-args.out");
        inspect("--start, command line", {box.supervisorPid(), box.workerPid()});
        stopDaemon();
    }
    {  // --start with the credentials on standard input (a file)
        EXPECT_EQ(ClientSandbox::waitExit(box.spawn({"--start"}, "demo\n" + password + "\n",
                                                    "s-stdin.out", "s-stdin.err")),
                  0);
        ASSERT_TRUE(daemonUp("s-stdin.out")) << readFile(box.dir + "/s-stdin.err");
        inspect("--start, standard input", {box.supervisorPid(), box.workerPid()});
        stopDaemon();
    }
    {  // --start prompted on a terminal, from a shell as a person types it
        TerminalSession terminal(box.dir,
                                 {"/bin/sh", "-c", "\"$0\" --start; sleep 0.5", box.exe()});
        ASSERT_TRUE(terminal.waitShown("please enter your username: ")) << terminal.shown();
        ASSERT_TRUE(terminal.type("demo\n"));
        ASSERT_TRUE(terminal.waitShown("please enter your password: ")) << terminal.shown();
        ASSERT_TRUE(terminal.type(password + "\n"));
        EXPECT_EQ(terminal.exitStatus(), 0);
        ASSERT_TRUE(waitUntil(
            [&] {
                // The terminal ends its lines with CR LF.
                const std::string ready = readyText();
                return box.workerPid() > 0 && terminal.shown().find(ready.substr(
                                                  0, ready.size() - 1)) != std::string::npos;
            },
            std::chrono::seconds(15)))
            << "terminal: " << dev_text::printable(terminal.shown(), 4096)
            << "\nmonitor log: " << box.monitorLog();
        inspect("--start, terminal", {box.supervisorPid(), box.workerPid()});
        stopDaemon();
        seen += terminal.shown();  // the password was typed with echo off
    }

    for (const char* out : {"d-args", "d-stdin", "s-args", "s-stdin"}) {
        seen += readFile(box.dir + "/" + out + ".out") + readFile(box.dir + "/" + out + ".err");
    }
    const std::string logs = box.workerLog();
    const std::string monitor = box.monitorLog();
    EXPECT_NE(logs.find("connflag=***"), std::string::npos) << "no flag was ever handled";
    for (const std::string& secret : {password, md5, flagBase}) {
        EXPECT_EQ(logs.find(secret), std::string::npos) << secret << " in a log file";
        EXPECT_EQ(monitor.find(secret), std::string::npos) << secret << " in the monitor log";
        EXPECT_EQ(seen.find(secret), std::string::npos) << secret << " shown:\n" << seen;
    }
    reportFigures("secrets", {{"start_modes", "5"},
                              {"processes_inspected", std::to_string(processesLookedAt)},
                              {"tunnels", std::to_string(tunnels)},
                              {"log_bytes_searched", std::to_string(logs.size() + monitor.size())},
                              {"leaks", "0"}});
}

// `client --start` run as the session leader of a terminal (ssh -t host client --start,
// a terminal whose command it is) detaches with daemon(), whose parent exits at once;
// when it exits before the child has left the session, the kernel hangs the child up.
// SIGHUP is ignored across the detaching, so the daemon runs every time.
TEST_F(Secrets, StartedAsTheTerminalsSessionLeaderTheDaemonSurvives) {
    build(Layout());
    size_t started = 0;
    const size_t kTries = 5;
    for (size_t i = 0; i < kTries; ++i) {
        TerminalSession terminal(box.dir, {box.exe(), "--start", "demo", password});
        EXPECT_EQ(terminal.exitStatus(), 0);
        if (waitUntil([&] { return box.workerPid() > 0; }, std::chrono::seconds(5))) {
            ++started;
            const RunResult stop = box.run({"--stop"});
            EXPECT_EQ(stop.status, 0);
        }
    }
    EXPECT_EQ(started, kTries);
}

}  // namespace
