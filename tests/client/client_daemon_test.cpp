// The built client program as a background instance: single instance through the
// pid file, stop and restart, the supervisor replacing its worker, and the
// foreground mode's signals.
#include "client_sandbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "process/util.h"
#include "wait_until.h"

namespace {

using client_test::ClientSandbox;
using client_test::RunResult;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::size_t countOf(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::string::size_type at = text.find(part); at != std::string::npos;
         at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

TEST(ClientDaemon, SingleInstanceStartRefuseStop) {
    ClientSandbox box;
    box.writeConfig();
    ASSERT_TRUE(box.startGate({{"alice", "s3cret"}}));
    // A stale pid file, longer than any real pid: reused, emptied and rewritten.
    ASSERT_TRUE(util::MakeDir(box.dir + "/run/pid_client"));
    client_test::writeFile(box.pidFile(), "4194303999");

    ASSERT_TRUE(box.startDaemon());
    const pid_t supervisor = box.supervisorPid();
    const pid_t worker = box.workerPid();
    EXPECT_EQ(client_test::readFile(box.pidFile()), std::to_string(supervisor));
    EXPECT_TRUE(waitUntil([&] {
        return contains(box.workerLog(), "[Info ]") &&
               contains(box.workerLog(), "[]:client start| serverip=127.0.0.1| serverport=" +
                                             std::to_string(box.port) + "|");
    })) << box.workerLog();
    const std::string monitor = box.monitorLog();
    EXPECT_TRUE(contains(monitor, "][client][" + std::to_string(supervisor) +
                                      "] start child process\n"));
    EXPECT_TRUE(contains(monitor, "MON_FORK_CHILD| parent_pid=" + std::to_string(supervisor) +
                                      "| sub_pid=" + std::to_string(worker) + "|"));

    // The password is gone from the process list and never reaches the monitor log.
    for (const pid_t pid : {supervisor, worker}) {
        const std::string cmdline =
            client_test::readFile("/proc/" + std::to_string(pid) + "/cmdline");
        EXPECT_TRUE(contains(cmdline, "alice"));
        EXPECT_FALSE(contains(cmdline, "s3cret"));
    }
    EXPECT_FALSE(contains(monitor, "s3cret"));

    // A second start is refused, also when its password reads like a verb: once
    // wiped from the command line it is no longer taken for --stop.
    for (const char* pwd : {"pw", "--stop"}) {
        const RunResult again = box.run({"--start", "bob", pwd});
        EXPECT_EQ(again.status, 1) << pwd;
        EXPECT_TRUE(contains(again.out, "*** client is running.\n")) << again.out;
    }
    EXPECT_EQ(box.supervisorPid(), supervisor);
    EXPECT_EQ(box.workerPid(), worker);

    const RunResult stop = box.run({"--stop"});
    EXPECT_EQ(stop.status, 0) << stop.out << stop.err;
    EXPECT_FALSE(ClientSandbox::alive(supervisor));
    EXPECT_FALSE(ClientSandbox::alive(worker));
    EXPECT_FALSE(std::filesystem::exists(box.pidFile()));
    // The worker said goodbye on the terminal it was started from, and logged why.
    EXPECT_TRUE(waitUntil([&] { return contains(box.startOutput(), "exit.\n"); }));
    EXPECT_TRUE(contains(box.workerLog(), "[Error]"));
    EXPECT_TRUE(contains(box.workerLog(), "]:received SIGINT, exit."));

    const RunResult stopAgain = box.run({"--stop"});
    EXPECT_EQ(stopAgain.status, 0);
    EXPECT_EQ(stopAgain.out, box.exe() + "\n");
}

TEST(ClientDaemon, RestartReplacesTheInstance) {
    ClientSandbox box;
    box.writeConfig();
    ASSERT_TRUE(box.startGate({{"alice", "s3cret"}}));
    ASSERT_TRUE(box.startDaemon());
    const pid_t oldSupervisor = box.supervisorPid();
    const pid_t oldWorker = box.workerPid();

    const RunResult restart = box.run({"--restart", "alice", "s3cret"});
    EXPECT_EQ(restart.status, 0) << restart.err;
    EXPECT_TRUE(contains(restart.out, "stopping client...\nclient stopped.\n")) << restart.out;
    EXPECT_TRUE(restart.err.empty()) << restart.err;
    EXPECT_FALSE(ClientSandbox::alive(oldSupervisor));
    EXPECT_FALSE(ClientSandbox::alive(oldWorker));

    ASSERT_TRUE(waitUntil([&] { return box.workerPid() > 0; }));
    EXPECT_NE(box.supervisorPid(), oldSupervisor);
    EXPECT_EQ(client_test::readFile(box.pidFile()), std::to_string(box.supervisorPid()));

    // --restart with nothing running simply starts.
    EXPECT_EQ(box.run({"--stop"}).status, 0);
    const RunResult fresh = box.run({"--restart", "alice", "s3cret"});
    EXPECT_EQ(fresh.status, 0);
    EXPECT_FALSE(contains(fresh.out, "stopping"));
    EXPECT_TRUE(waitUntil([&] { return box.workerPid() > 0; }));
}

// An instance that cannot hand over (a program from before the hand-over, which has
// no socket to ask): --restart stops it and starts afresh, as it always did.
TEST(ClientDaemon, RestartOfAnInstanceThatCannotHandOverStopsAndStarts) {
    ClientSandbox box;
    box.writeConfig();
    ASSERT_TRUE(box.startGate({{"alice", "s3cret"}}));
    ASSERT_TRUE(box.startDaemon());
    const pid_t oldSupervisor = box.supervisorPid();
    const std::string socket = box.dir + "/run/pid_client/client.handover";
    ASSERT_TRUE(std::filesystem::exists(socket));
    std::filesystem::remove(socket);

    const RunResult restart = box.run({"--restart", "alice", "s3cret"});
    EXPECT_EQ(restart.status, 0) << restart.err;
    EXPECT_TRUE(contains(restart.out, "stopping client...\nclient stopped.\n")) << restart.out;
    EXPECT_FALSE(ClientSandbox::alive(oldSupervisor));
    ASSERT_TRUE(waitUntil([&] { return box.workerPid() > 0; }));
    const std::string monitor = box.monitorLog();
    const std::string old = "parent_pid=" + std::to_string(oldSupervisor) + "|";
    EXPECT_TRUE(contains(monitor, "| verb=--stop| target_pid=" + std::to_string(oldSupervisor)))
        << monitor;
    EXPECT_TRUE(contains(monitor, "MON_PARENT_EXIT| " + old)) << monitor;
    EXPECT_FALSE(contains(monitor, "MON_HANDOVER|")) << monitor;
    EXPECT_FALSE(contains(monitor, "MON_ADOPT|")) << monitor;
    // The new instance listens for the next restart again.
    EXPECT_TRUE(waitUntil([&] { return std::filesystem::exists(socket); }));
}

// The monitor log tells how each worker ended when an operator stops or restarts the
// instance: who asked, the worker's status and cause, and the supervisor's own end
// (after a stop) or its handover to the instance that replaces it (after a restart).
TEST(ClientDaemon, MonitorLogRecordsTheWorkersEndOnStopAndRestart) {
    ClientSandbox box;
    box.writeConfig();
    ASSERT_TRUE(box.startGate({{"alice", "s3cret"}}));
    ASSERT_TRUE(box.startDaemon());
    struct Step {
        const char* verb;
        std::vector<std::string> args;
        const char* cause;
        const char* supervisorEnd;
        const char* supervisorEndMsg;
    };
    for (const Step& step :
         {Step{"--restart", {"--restart", "alice", "s3cret"}, "| cause=handed over to pid ",
               "MON_HANDOVER| parent_pid=%| to_pid=",
               "| msg=handed over with the pid file, supervisor ends|"},
          Step{"--stop", {"--stop"}, "| cause=stopped: SIGINT from pid ",
               "MON_PARENT_EXIT| parent_pid=%| signal=2| from_pid=",
               "| msg=supervisor ends after its worker|"}}) {
        SCOPED_TRACE(step.verb);
        const pid_t supervisor = box.supervisorPid();
        const pid_t worker = box.workerPid();
        ASSERT_GT(worker, 0);
        ASSERT_TRUE(waitUntil([&] {
            return countOf(box.workerLog(), "client start|") ==
                   countOf(box.monitorLog(), "MON_FORK_CHILD|");
        })) << "the worker has set its signal dispositions";
        const RunResult r = box.run(step.args);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        const std::string parent = "parent_pid=" + std::to_string(supervisor) + "|";
        std::string supervisorEnd = step.supervisorEnd;
        supervisorEnd.replace(supervisorEnd.find('%'), 1, std::to_string(supervisor));
        // The old supervisor writes its last line as it ends, which may be after the
        // invocation has returned (a restart returns once the new instance detached).
        EXPECT_TRUE(waitUntil([&] {
            return contains(box.monitorLog(), supervisorEnd) &&
                   contains(box.monitorLog(), step.supervisorEndMsg);
        })) << box.monitorLog();
        const std::string monitor = box.monitorLog();
        const std::string asked = "| verb=" + std::string(step.verb) +
                                  "| target_pid=" + std::to_string(supervisor) + "|\n";
        EXPECT_EQ(countOf(monitor, asked), 1u) << monitor;
        const std::string ended = "MON_CHILD_END| " + parent + " sub_pid=" +
                                  std::to_string(worker) + "| status=exit 0| ran_ms=";
        ASSERT_TRUE(contains(monitor, ended)) << monitor;
        const std::string endLine = monitor.substr(monitor.find(ended));
        EXPECT_TRUE(contains(endLine.substr(0, endLine.find('\n')), step.cause)) << endLine;
        EXPECT_LT(monitor.find(asked), monitor.find(ended));
        // The supervisor's last line comes after its worker's end.
        const std::string::size_type last = monitor.find(supervisorEnd, monitor.find(ended));
        ASSERT_NE(last, std::string::npos) << monitor;
        const std::string lastLine = monitor.substr(last, monitor.find('\n', last) - last);
        EXPECT_TRUE(contains(lastLine, step.supervisorEndMsg)) << lastLine;
        EXPECT_TRUE(waitUntil([&] { return !ClientSandbox::alive(supervisor); }));
    }
    EXPECT_FALSE(ClientSandbox::alive(box.supervisorPid()));
    EXPECT_FALSE(contains(box.monitorLog(), "s3cret"));
}

// A worker killed by a signal and one that exits are both replaced at once; from
// the third end on, a death by a signal waits for the restart pause.
TEST(ClientDaemon, SupervisorReplacesWorkers) {
    ClientSandbox box;
    box.writeConfig();
    ASSERT_TRUE(box.startGate({{"alice", "s3cret"}}));
    ASSERT_TRUE(box.startDaemon());
    const pid_t supervisor = box.supervisorPid();
    const std::string parent = "parent_pid=" + std::to_string(supervisor) + "|";

    // The time from a kill to the next worker, bounded; a restart after a pause takes
    // at least the pause, one at once less, however loaded the machine.
    const auto kPause = std::chrono::seconds(2);
    const auto replacement = [&box](pid_t old, pid_t& next, std::chrono::milliseconds& took) {
        const auto from = std::chrono::steady_clock::now();
        const bool ok = waitUntil([&] { return (next = box.workerPid()) > 0 && next != old; },
                                std::chrono::seconds(15));
        took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - from);
        return ok;
    };
    std::chrono::milliseconds took{0};

    const pid_t first = box.workerPid();
    ::kill(first, SIGKILL);
    pid_t second = -1;
    ASSERT_TRUE(replacement(first, second, took));
    EXPECT_LT(took, kPause) << "the first death by a signal restarts at once";
    EXPECT_TRUE(contains(box.monitorLog(),
                         "MON_PARENT_WAIT| " + parent + " wait_pid=" + std::to_string(first) +
                             "| sub_pid=" + std::to_string(first) +
                             "| errno=0| errmsg=Success| WIFEXITED=false| WEXITSTATUS=0| "
                             "WIFSIGNALED=true| WTERMSIG=9| WCOREDUMP=false| WIFSTOPPED=false| "
                             "WSTOPSIG=0| WIFCONTINUED=false|\n"))
        << box.monitorLog();
    EXPECT_TRUE(contains(box.monitorLog(), "WAIT_SIGNAL| " + parent + " msg=signal exit|\n"));
    EXPECT_TRUE(contains(box.monitorLog(), "MON_CHILD_END| " + parent + " sub_pid=" +
                                               std::to_string(first) + "| status=signal 9| ran_ms="))
        << box.monitorLog();
    EXPECT_TRUE(contains(box.monitorLog(), "| cause=killed by signal 9 (Killed)|\n"))
        << box.monitorLog();

    // SIGALRM is harmless; SIGINT ends the worker normally. Both only once the
    // worker has set its signal dispositions, which it has when it logs its start.
    ASSERT_TRUE(waitUntil([&] { return countOf(box.workerLog(), "client start|") == 2; }));
    ::kill(second, SIGALRM);
    ::kill(second, SIGINT);
    pid_t third = -1;
    ASSERT_TRUE(replacement(second, third, took));
    EXPECT_TRUE(contains(box.monitorLog(), "WIFEXITED=true| WEXITSTATUS=0|"));
    EXPECT_TRUE(contains(box.monitorLog(), "WAIT_EXIT| " + parent + " msg=exit or _exit|\n"));
    EXPECT_TRUE(contains(box.monitorLog(), "MON_CHILD_END| " + parent + " sub_pid=" +
                                               std::to_string(second) + "| status=exit 0| ran_ms="))
        << box.monitorLog();
    EXPECT_EQ(countOf(box.startOutput(), "exit.\n"), 1u);

    // After an exit the next death by a signal is followed by the pause. The kill
    // waits for the worker's start: one that dies before the supervisor waits for
    // it is collected elsewhere and counts as vanished, which restarts at once.
    ASSERT_TRUE(waitUntil([&] { return countOf(box.workerLog(), "client start|") == 3; }));
    ::kill(third, SIGKILL);
    pid_t fourth = -1;
    ASSERT_TRUE(replacement(third, fourth, took));
    EXPECT_GE(took, kPause) << box.monitorLog();
    // The supervisor logs the fork after it, so the new worker can be seen first.
    EXPECT_TRUE(waitUntil([&] { return countOf(box.monitorLog(), "MON_FORK_CHILD| " + parent) == 4u; }))
        << box.monitorLog();
    EXPECT_EQ(box.supervisorPid(), supervisor);
    EXPECT_FALSE(contains(box.monitorLog(), "s3cret"));
}

// -d after the credentials keeps everything in one foreground process with no pid
// file; SIGALRM leaves it running, SIGUSR1 writes the stats line at once, and SIGINT
// or SIGTERM (a service manager's stop) ends it with "exit." and status 0.
TEST(ClientDaemon, ForegroundDebugRunsUntilSigintOrSigterm) {
    for (const int stop : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(stop);
        ClientSandbox box;
        box.writeConfig();
        ASSERT_TRUE(box.startGate({{"alice", "s3cret"}}));
        const pid_t pid = box.spawn({"--start", "alice", "s3cret", "-d"}, "", "fg.out", "fg.err");
        ASSERT_TRUE(waitUntil([&] {
            return contains(client_test::readFile(box.dir + "/fg.out"), "login successful.\n");
        }));
        EXPECT_FALSE(std::filesystem::exists(box.pidFile()));
        std::set<pid_t> tree;
        EXPECT_TRUE(util::GetPTree(pid, tree));
        EXPECT_EQ(tree.size(), 1u);

        ::kill(pid, SIGALRM);
        ::kill(pid, SIGUSR1);
        EXPECT_TRUE(waitUntil([&] { return contains(box.workerLog(), "]:stats|"); },
                            std::chrono::milliseconds(500)))
            << box.workerLog();
        quietWindow(std::chrono::milliseconds(200));  // the signals end nothing
        EXPECT_TRUE(ClientSandbox::alive(pid));

        ::kill(pid, stop);
        EXPECT_EQ(ClientSandbox::waitExit(pid, std::chrono::seconds(3)), 0);
        EXPECT_EQ(client_test::readFile(box.dir + "/fg.out"),
                  box.exe() + "\nlogin successful.\nexit.\n");
        EXPECT_TRUE(contains(box.workerLog(), stop == SIGINT ? "]:received SIGINT, exit."
                                                             : "]:received SIGTERM, exit."));
    }
}

// The worker ends with its supervisor, however the supervisor goes, cleanly and
// with its last words, and leaves the pid file free. SIGUSR1 to the supervisor (the
// process the pid file names) reaches the worker.
TEST(ClientDaemon, WorkerEndsWithItsSupervisor) {
    for (const int signal : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(signal);
        ClientSandbox box;
        box.writeConfig();
        ASSERT_TRUE(box.startGate({{"alice", "s3cret"}}));
        ASSERT_TRUE(box.startDaemon());
        const pid_t supervisor = box.supervisorPid();
        const pid_t worker = box.workerPid();
        ASSERT_GT(worker, 0);

#ifndef CLIENT_SANITIZE_THREAD
        // ThreadSanitizer runs a signal's handler only once the thread returns from the
        // call it is in, and the supervisor's waitpid (restarted) returns only when the
        // worker ends: there the forwarding cannot be seen, so this step is left out.
        // The worker takes routed signals once it has asked for its first login; until
        // then SIGUSR1 waits or is not yet forwarded, so ask again for a while.
        bool stats = false;
        for (int i = 0; i < 10 && !stats; ++i) {
            ::kill(supervisor, SIGUSR1);
            stats = waitUntil([&] { return contains(box.workerLog(), "]:stats|"); },
                            std::chrono::seconds(1));
        }
        EXPECT_TRUE(stats);
#endif
        EXPECT_EQ(box.workerPid(), worker);

        ::kill(supervisor, signal);
#ifdef CLIENT_SANITIZE_THREAD
        // The supervisor's handler runs only once its waitpid returns (see above): the
        // worker is told as --stop tells it.
        if (signal == SIGTERM) ::kill(worker, SIGINT);
#endif
        EXPECT_TRUE(waitUntil([&] { return !ClientSandbox::alive(worker); }))
            << "the worker outlived its supervisor";
        EXPECT_TRUE(waitUntil([&] { return contains(box.startOutput(), "exit.\n"); }))
            << box.startOutput();
        EXPECT_TRUE(contains(box.workerLog(), "]:received SIGINT, exit."));
        // Free once the worker's last thread is gone.
        EXPECT_TRUE(waitUntil([&] {
            const int lock = util::GetFileLock(box.pidFile());
            if (lock >= 0) ::close(lock);
            return lock >= 0;
        }));
    }
}

// A wrong password under the supervisor: restarts wait 1 s, then 2 s, 4 s... instead
// of a login a second, and the monitor log says so once per change.
TEST(ClientDaemon, RefusedLoginBacksOff) {
    ClientSandbox box;
    box.writeConfig();
    ASSERT_TRUE(box.startGate({{"alice", "s3cret"}}));
    const pid_t start =
        box.spawn({"--start", "alice", "wrong"}, "", "start.out", "start.err");
    const auto begun = std::chrono::steady_clock::now();
    ASSERT_EQ(ClientSandbox::waitExit(start), 0);
    ASSERT_TRUE(waitUntil([&] { return contains(box.startOutput(), "login failed| msg="); }));
    // Workers at about 0, 2 and 5 s (each takes a second to end); the fourth would
    // come at about 10 s. Without the pauses the third would come within 2 s.
    ASSERT_TRUE(waitUntil([&] { return countOf(box.monitorLog(), "MON_FORK_CHILD|") >= 3; },
                          std::chrono::seconds(30)))
        << box.monitorLog();
    EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::seconds(3))
        << "the restarts did not wait 1 s and 2 s";
    const std::string monitor = box.monitorLog();
    const std::size_t forks = countOf(monitor, "MON_FORK_CHILD|");
    EXPECT_GE(forks, 3u) << monitor;
    EXPECT_LE(forks, 4u) << monitor;
    const std::string parent = "MON_BACKOFF| parent_pid=" + std::to_string(box.supervisorPid());
    EXPECT_EQ(countOf(monitor, parent + "| pause=1| msg=workers end after a failed login"), 1u)
        << monitor;
    EXPECT_EQ(countOf(monitor, parent + "| pause=2|"), 1u) << monitor;
    EXPECT_EQ(countOf(monitor, "MON_BACKOFF|"), countOf(monitor, "WAIT_EXIT|")) << monitor;
}

// A worker that has ended is forgotten at once: SIGUSR1 to the supervisor in the
// pause before the next worker reaches no process, not even one that has been given
// the old worker's pid since.
TEST(ClientDaemon, SignalBetweenWorkersReachesNoOtherProcess) {
    const char* const lastPid = "/proc/sys/kernel/ns_last_pid";
    if (::geteuid() != 0 || ::access(lastPid, W_OK) != 0) {
        GTEST_SKIP() << "needs the right to choose the next pid (root)";
    }
    ClientSandbox box;
    box.writeConfig();
    ASSERT_TRUE(box.startGate({{"alice", "s3cret"}}));
    // Refused logins: the second end is followed by a pause of 2 s.
    const pid_t start = box.spawn({"--start", "alice", "wrong"}, "", "start.out", "start.err");
    ASSERT_EQ(ClientSandbox::waitExit(start), 0);
    ASSERT_TRUE(waitUntil([&] { return contains(box.monitorLog(), "| pause=2|"); },
                        std::chrono::seconds(20)))
        << box.monitorLog();
    const std::string monitor = box.monitorLog();
    const std::string fork = "MON_FORK_CHILD| parent_pid=" +
                             std::to_string(box.supervisorPid()) + "| sub_pid=";
    const std::size_t forks = countOf(monitor, fork);
    const pid_t old = std::stoi(monitor.substr(monitor.rfind(fork) + fork.size()));

    // A bystander takes the old worker's pid.
    pid_t bystander = -1;
    for (int attempt = 0; attempt < 5 && bystander < 0; ++attempt) {
        client_test::writeFile(lastPid, std::to_string(old - 1));
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::signal(SIGUSR1, SIG_DFL);
            for (;;) ::pause();
        }
        if (pid == old) {
            bystander = pid;
        } else {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    if (bystander < 0) GTEST_SKIP() << "another process took pid " << old;
    ASSERT_EQ(countOf(box.monitorLog(), fork), forks) << "the pause is already over";

    ::kill(box.supervisorPid(), SIGUSR1);
    EXPECT_TRUE(waitUntil([&] { return countOf(box.monitorLog(), fork) > forks; },
                        std::chrono::seconds(15)));
    int status = 0;
    EXPECT_EQ(::waitpid(bystander, &status, WNOHANG), 0)
        << "the bystander got signal " << WTERMSIG(status);
    ::kill(bystander, SIGKILL);
    ::waitpid(bystander, nullptr, 0);
}

// Settings that would quietly weaken the client stop every start mode with status 1,
// naming the file, line, key and reason; nothing starts. A
// running instance survives a --restart with such a file, and --stop still ends it.
TEST(ClientDaemon, UnsoundSecuritySettingsStopEveryStart) {
    struct Case {
        const char* line;  // line 8 of the file
        const char* says;
    };
    const Case cases[] = {
        {"gate_tls=maybe", ":8: gate_tls: \"maybe\" is not a switch"},
        {"gate_tls=1 ; on", ":8: gate_tls: \"1 ; on\" is not a switch"},
        {"relay_ca_file=/etc/ca.pem", ":8: relay_ca_file: given while relay_tls is off"},
        {"listen_ip=localhost", ":8: listen_ip: \"localhost\" is not an IPv4 or IPv6 address"},
        {"metrics_listen=127.0.0.1", ":8: metrics_listen: \"127.0.0.1\" is not address:port"},
    };
    for (const Case& c : cases) {
        for (const char* mode : {"-d", "--start", "--restart"}) {
            SCOPED_TRACE(std::string(c.line) + " " + mode);
            ClientSandbox box;
            box.writeConfig();
            const std::string conf = box.dir + "/client.conf";
            client_test::writeFile(conf, client_test::readFile(conf) + c.line + "\n");
            const RunResult r = box.run({mode, "alice", "s3cret"});
            EXPECT_EQ(r.status, 1);
            EXPECT_TRUE(contains(r.err, conf + c.says)) << r.err;
            EXPECT_TRUE(contains(r.err, "not started: fix the settings above in " + conf + "\n"))
                << r.err;
            EXPECT_FALSE(std::filesystem::exists(box.dir + "/client_monitor.log"));
            EXPECT_FALSE(contains(box.workerLog(), "client start|"));
        }
    }

    ClientSandbox box;
    box.writeConfig();
    ASSERT_TRUE(box.startGate({{"alice", "s3cret"}}));
    ASSERT_TRUE(box.startDaemon());
    const pid_t supervisor = box.supervisorPid();
    const std::string conf = box.dir + "/client.conf";
    client_test::writeFile(conf, client_test::readFile(conf) + "gate_tls=maybe\n");
    const RunResult restart = box.run({"--restart", "alice", "s3cret"});
    EXPECT_EQ(restart.status, 1);
    EXPECT_FALSE(contains(restart.out, "stopping")) << restart.out;
    EXPECT_EQ(box.supervisorPid(), supervisor);
    EXPECT_EQ(box.run({"--stop"}).status, 0);
    EXPECT_FALSE(ClientSandbox::alive(supervisor));
}

// The files of a --start run name users and addresses: whatever the umask, log files
// and the monitor log are made 0640 and their folders 0750. monitor_log puts the
// monitor log where the setting says, not beside the executable.
TEST(ClientDaemon, FilesItMakesAreForItsGroupOnlyAndTheMonitorLogIsMovable) {
    ClientSandbox box;
    box.writeConfig();
    ASSERT_TRUE(util::MakeDir(box.dir + "/var"));
    std::string conf = client_test::readFile(box.dir + "/client.conf");
    conf.insert(conf.find("[server]"), "monitor_log=" + box.dir + "/var/monitor.log\n");
    client_test::writeFile(box.dir + "/client.conf", conf);
    ASSERT_TRUE(box.startGate({{"alice", "s3cret"}}));

    const mode_t saved = ::umask(0);
    const bool started = box.startDaemon();
    ::umask(saved);
    ASSERT_TRUE(started) << box.startOutput();

    const auto modeOf = [](const std::string& path) {
        struct stat st;
        return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
    };
    EXPECT_EQ(modeOf(box.dir + "/var/monitor.log"), 0640);
    EXPECT_TRUE(contains(client_test::readFile(box.dir + "/var/monitor.log"), "MON_FORK_CHILD|"));
    EXPECT_EQ(modeOf(box.dir + "/client_monitor.log"), -1) << "not beside the executable";
    EXPECT_EQ(modeOf(box.dir + "/logs"), 0750);
    EXPECT_EQ(modeOf(box.dir + "/logs/client_bak"), 0750);
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(box.dir + "/logs")) {
        if (!entry.is_regular_file()) continue;
        ++files;
        EXPECT_EQ(modeOf(entry.path().string()), 0640) << entry.path();
    }
    EXPECT_GE(files, 1u);
    EXPECT_EQ(box.run({"--stop"}).status, 0);
}

// What would make the detached process fail is found before detaching: the shell
// gets status 1 and the reason, and nothing is left running. Links planted at the
// pid file or the monitor log are refused, not followed, and so are pid folders that
// another user could change.
TEST(ClientDaemon, StartChecksBeforeDetaching) {
    struct Case {
        const char* name;
        std::function<void(ClientSandbox&)> prepare;
        std::string err;  // "@" stands for the sandbox
    };
    const auto victim = [](ClientSandbox& box) { return box.dir + "/victim"; };
    const auto pidFolder = [](ClientSandbox& box) {
        EXPECT_TRUE(util::MakeDir(box.dir + "/run/pid_client"));
        ::chmod((box.dir + "/run").c_str(), 0755);
        ::chmod((box.dir + "/run/pid_client").c_str(), 0755);
    };
    // A pid folder whose pid file's path is longer than a pid file's may be, though
    // short enough for every call that makes and opens the folders.
    std::string deep;
    for (int i = 0; i < 5; ++i) deep += "/" + std::string(200, static_cast<char>('k' + i));
    const std::vector<Case> cases = {
        {"pid path over the limit", [&](ClientSandbox& box) {
             std::filesystem::create_directories(box.dir + deep);
             std::string conf = client_test::readFile(box.dir + "/client.conf");
             const std::string run = "pid_path=" + box.dir + "/run\n";
             conf.replace(conf.find(run), run.size(), "pid_path=" + box.dir + deep + "\n");
             client_test::writeFile(box.dir + "/client.conf", conf);
         }, "failed to open pid file(@" + deep + "/pid_client/client.pid): File name too long\n"},
        {"pid folder cannot be made", [](ClientSandbox& box) {
             client_test::writeFile(box.dir + "/run", "a file");
         }, "failed to create pid folder(@/run/pid_client): "},
        {"monitor log cannot be opened", [](ClientSandbox& box) {
             EXPECT_TRUE(util::MakeDir(box.dir + "/client_monitor.log"));
         }, "cannot open monitor log(@/client_monitor.log): Is a directory\n"},
        {"monitor log is a link", [&](ClientSandbox& box) {
             ::symlink(victim(box).c_str(), (box.dir + "/client_monitor.log").c_str());
         }, "cannot open monitor log(@/client_monitor.log): "},
        {"pid file is a link", [&](ClientSandbox& box) {
             pidFolder(box);
             ::symlink(victim(box).c_str(), box.pidFile().c_str());
         }, "refusing pid file(@/run/pid_client/client.pid): it is a symbolic link\n"},
        {"pid folder writable by others", [&](ClientSandbox& box) {
             pidFolder(box);
             ::chmod((box.dir + "/run/pid_client").c_str(), 0777);
         }, "refusing pid folder(@/run/pid_client): writable by other users\n"},
        {"folder above writable by others", [&](ClientSandbox& box) {
             pidFolder(box);
             ::chmod((box.dir + "/run").c_str(), 0777);
         }, "refusing pid folder(@/run): writable by other users\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClientSandbox box;
        box.writeConfig();
        client_test::writeFile(victim(box), "precious\n");
        c.prepare(box);
        const RunResult r = box.run({"--start", "alice", "s3cret"});
        std::string err = c.err;
        err.replace(err.find('@'), 1, box.dir);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, err)) << r.err;
        quietWindow(std::chrono::milliseconds(300));  // no child comes
        EXPECT_FALSE(contains(box.monitorLog(), "start child process"));
        EXPECT_EQ(client_test::readFile(victim(box)), "precious\n");
        EXPECT_FALSE(contains(box.workerLog(), "client start|"));
    }

    // A pid file that another process keeps locked (with no live pid in it).
    ClientSandbox box;
    box.writeConfig();
    pidFolder(box);
    const int held = util::GetFileLock(box.pidFile());
    ASSERT_GE(held, 0);
    const RunResult r = box.run({"--start", "alice", "s3cret"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "pid file(" + box.pidFile() + ") is locked by another process\n"))
        << r.err;
    ::close(held);
}

// --stop by a user who may not stop the running instance says so and fails,
// whether the pid file is unreadable to it or the instance cannot be signalled.
TEST(ClientDaemon, StopWithoutTheRightToStopFails) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run --stop as another user";
    ClientSandbox box;
    box.writeConfig();
    ASSERT_TRUE(box.startGate({{"alice", "s3cret"}}));
    ASSERT_TRUE(box.startDaemon());
    const pid_t supervisor = box.supervisorPid();
    ::chmod(box.dir.c_str(), 0755);
    ::chmod(box.exe().c_str(), 0755);
    ::chmod((box.dir + "/client.conf").c_str(), 0644);

    struct Case {
        const char* name;
        mode_t pidFileMode;
        std::string err;
    };
    const Case cases[] = {
        {"pid file not readable", 0600,
         "failed to stop svr: cannot read pid file(" + box.pidFile() + "): Permission denied\n"},
        {"instance not signallable", 0644,
         "failed to stop svr: no permission to signal process " + std::to_string(supervisor) +
             " (Operation not permitted)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::chmod(box.pidFile().c_str(), c.pidFileMode);
        box.runAs = 65534;  // nobody
        const RunResult r = box.run({"--stop"});
        box.runAs = 0;
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(ClientSandbox::alive(supervisor));
        EXPECT_TRUE(std::filesystem::exists(box.pidFile()));
    }
    EXPECT_EQ(box.run({"--stop"}).status, 0);
    EXPECT_FALSE(ClientSandbox::alive(supervisor));
}

}  // namespace
