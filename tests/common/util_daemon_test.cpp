// Daemon control helpers: the pid file lock, the process tree, KillTree, MakeDir
// and the open-file limit, against real processes forked by the test.
#include "util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child_process.h"
#include "server_mgr.h"
#include "wait_until.h"

namespace {

class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/util-daemon-XXXXXX";
        path = ::mkdtemp(pattern);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::trunc) << text;
}

bool alive(pid_t pid) {
    std::set<pid_t> tree;
    return util::GetPTree(pid, tree);
}

// A child that sleeps until killed; ignoreSigint makes it survive SIGINT.
pid_t forkSleeper(bool ignoreSigint) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGINT, ignoreSigint ? SIG_IGN : SIG_DFL);
        for (;;) ::pause();
    }
    return pid;
}

// A child that forks one grandchild (both sleeping, both with the given SIGINT
// disposition) and reports the grandchild's pid before the call returns.
pid_t forkPair(bool ignoreSigint, pid_t& grandchild) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ::signal(SIGINT, ignoreSigint ? SIG_IGN : SIG_DFL);
        const pid_t inner = ::fork();
        if (inner == 0) {
            for (;;) ::pause();
        }
        if (::write(fds[1], &inner, sizeof(inner)) != sizeof(inner)) ::_exit(1);
        for (;;) ::pause();
    }
    ::close(fds[1]);
    grandchild = -1;
    if (::read(fds[0], &grandchild, sizeof(grandchild)) != sizeof(grandchild)) grandchild = -1;
    ::close(fds[0]);
    return pid;
}

int reap(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

// A pid that existed and is gone (and collected).
pid_t deadPid() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    reap(pid);
    return pid;
}

TEST(GetFileLock, Results) {
    TempDir tmp;
    writeFile(tmp.path + "/plain", "x");
    // Each refusal leaves errno saying why: the start prints strerror(errno).
    const struct {
        std::string path;
        int result;
        int error;
    } refusals[] = {
        {"", -2, ENOENT},
        {tmp.path + "/plain/sub/x.pid", -4, ENOTDIR},
        {tmp.path, -3, EISDIR},
        {tmp.path + "/" + std::string(1100, 'p'), -3, ENAMETOOLONG},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.path);
        errno = 0;
        EXPECT_EQ(util::GetFileLock(r.path), r.result);
        EXPECT_EQ(errno, r.error) << std::strerror(errno);
    }

    // Missing directories are made; the file is created 0600.
    const std::string path = tmp.path + "/a/b/x.pid";
    const int fd = util::GetFileLock(path);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(util::GetFileLock(path), -1);
    ::close(fd);
    const int again = util::GetFileLock(path);
    EXPECT_GE(again, 0);
    ::close(again);
}

// A link planted at the pid file's path is never followed: its target is neither
// locked nor emptied nor read.
TEST(GetFileLock, RefusesALinkAtThePath) {
    TempDir tmp;
    const std::string victim = tmp.path + "/victim";
    const pid_t live = forkSleeper(false);
    writeFile(victim, std::to_string(live) + "(util_daemon_test)");
    const std::string link = tmp.path + "/x.pid";
    ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
    EXPECT_EQ(util::GetFileLock(link), -3);
    EXPECT_EQ(util::GetFileLockPid(link), -1);
    std::ifstream in(victim);
    std::string content;
    std::getline(in, content);
    EXPECT_EQ(content, std::to_string(live) + "(util_daemon_test)");
    ::kill(live, SIGKILL);
    reap(live);
}

// A running program other than this one, by its own name: spawnChild returns once it
// has exec'd, and the kernel names it sleep.
pid_t spawnSleep() { return client_test::spawnChild({"/bin/sleep", "60"}, {}); }

TEST(GetFileLockPid, LockedAndUnlockedForms) {
    TempDir tmp;
    const pid_t live = forkSleeper(false);
    const pid_t dead = deadPid();
    const pid_t bystander = spawnSleep();
    const std::string self = "util_daemon_test";  // the sleeper's executable

    struct Case {
        const char* name;
        std::string content;
        bool locked;
        pid_t expected;
    };
    const std::string L = std::to_string(live);
    const std::string D = std::to_string(dead);
    const std::vector<Case> cases = {
        {"empty", "", true, -1},
        {"locked, live pid", L, true, live},
        {"locked, live pid, older form", L + "(" + self + ")", true, live},
        {"locked, dead pid", D, true, -1},
        {"locked, pid 1 is never an instance", "1", true, -1},
        {"locked, no number", "abc", true, -1},
        {"locked, number beyond int", "99999999999999999999", true, -1},
        {"stale: unlocked digits", L, false, -1},
        {"older form, live and named", L + "(" + self + ")", false, live},
        {"older form, other name", L + "(nosuchprogram)", false, -1},
        {"older form naming another program that runs it",
         std::to_string(bystander) + "(sleep)", false, -1},
        {"older form, empty name matches nothing", L + "()", false, -1},
        {"older form, part of the name is not the name", L + "(util_daemon)", false, -1},
        {"older form, a word of the command line is not the name", L + "(" + L + ")", false,
         -1},
        {"older form, dead pid", D + "(" + self + ")", false, -1},
        {"older form without ')'", L + "(" + self, false, -1},
        {"older form, name is not run by a shell", L + "($(touch " + tmp.path + "/pwned))", false,
         -1},
    };
    const std::string path = tmp.path + "/x.pid";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(path.c_str());
        writeFile(path, c.content);
        const int lockFd = c.locked ? util::GetFileLock(path) : -1;
        if (c.locked) {
            ASSERT_GE(lockFd, 0);
        }
        EXPECT_EQ(util::GetFileLockPid(path), c.expected);
        if (lockFd >= 0) ::close(lockFd);
    }
    EXPECT_FALSE(std::filesystem::exists(tmp.path + "/pwned"));
    EXPECT_EQ(util::GetFileLockPid(tmp.path + "/missing.pid"), -1);
    EXPECT_EQ(util::GetFileLockPid(tmp.path), -1);
    EXPECT_EQ(util::GetFileLockPid(""), -1);

    ::kill(live, SIGKILL);
    reap(live);
    ::kill(bystander, SIGKILL);
    reap(bystander);
}

TEST(GetPTree, ProcessAndDescendantsWithoutThreads) {
    pid_t grandchild = -1;
    const pid_t child = forkPair(false, grandchild);
    ASSERT_GT(grandchild, 0);

    std::set<pid_t> tree;
    EXPECT_TRUE(util::GetPTree(child, tree));
    EXPECT_EQ(tree, (std::set<pid_t>{child, grandchild}));

    // Our own tree holds both, but not the id of a thread of ours.
    std::promise<pid_t> started;
    std::promise<void> release;
    std::thread thread([&, released = release.get_future()] {
        started.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
        released.wait();
    });
    const pid_t tid = started.get_future().get();
    EXPECT_TRUE(util::GetPTree(::getpid(), tree));
    release.set_value();
    thread.join();
    EXPECT_EQ(tree.count(::getpid()), 1u);
    EXPECT_EQ(tree.count(child), 1u);
    EXPECT_EQ(tree.count(grandchild), 1u);
    EXPECT_EQ(tree.count(tid), 0u);

    ::kill(grandchild, SIGKILL);
    ::kill(child, SIGKILL);
    reap(child);
    EXPECT_FALSE(util::GetPTree(child, tree));
    EXPECT_TRUE(tree.empty());
    EXPECT_FALSE(util::GetPTree(0, tree));
    EXPECT_FALSE(util::GetPTree(-1, tree));
}

TEST(KillTree, SigintEndsACooperativeTree) {
    pid_t grandchild = -1;
    const pid_t child = forkPair(false, grandchild);
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(util::KillTree(child, 5, 200));
    EXPECT_FALSE(alive(grandchild));
    const int status = reap(child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGINT);

    EXPECT_TRUE(util::KillTree(0, 5, 200));
    EXPECT_TRUE(util::KillTree(deadPid(), 5, 200));
}

TEST(KillTree, SurvivorsOfSigintGetSigkillAfterTheTimeout) {
    pid_t grandchild = -1;
    const pid_t child = forkPair(true, grandchild);
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(util::KillTree(child, 1, 200));
    EXPECT_FALSE(alive(grandchild));
    const int status = reap(child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

// A parent that survives SIGINT and forks a replacement for every child that ends,
// as a supervisor does: the replacements it forks during the wait must not
// outlive it as orphans.
TEST(KillTree, NoReplacementForkedDuringTheWaitSurvives) {
    // Every worker writes its own pid once it runs, so a survivor always shows up,
    // however late the parent's fork was; the write end stays open in the workers,
    // so the pipe is drained without blocking.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t supervisor = ::fork();
    if (supervisor == 0) {
        ::close(fds[0]);
        ::signal(SIGINT, SIG_IGN);
        for (;;) {
            const pid_t worker = ::fork();
            if (worker == 0) {
                ::signal(SIGINT, SIG_DFL);
                const pid_t self = ::getpid();
                if (::write(fds[1], &self, sizeof(self)) != sizeof(self)) ::_exit(1);
                for (;;) ::pause();
            }
            int status = 0;
            ::waitpid(worker, &status, 0);
        }
    }
    ::close(fds[1]);
    pid_t first = -1;
    ASSERT_EQ(::read(fds[0], &first, sizeof(first)), static_cast<ssize_t>(sizeof(first)));

    EXPECT_TRUE(util::KillTree(supervisor, 2, 200));
    reap(supervisor);

    // Every worker holds the pipe's writing end: the end of the pipe comes when the
    // last of them is gone, after whatever each one wrote.
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    std::set<pid_t> workers{first};
    EXPECT_TRUE(waitUntil([&] {
        pid_t next = -1;
        ssize_t got = 0;
        while ((got = ::read(fds[0], &next, sizeof(next))) == static_cast<ssize_t>(sizeof(next))) {
            workers.insert(next);
        }
        return got == 0;
    })) << "a worker outlived its supervisor's tree";
    ::close(fds[0]);
    // The first worker's end did bring a replacement during the wait.
    EXPECT_GE(workers.size(), 2u);
    for (const pid_t worker : workers) {
        EXPECT_FALSE(alive(worker)) << worker;
        ::kill(worker, SIGKILL);
    }
}

TEST(MakeDir, CreatesEveryLevel) {
    TempDir tmp;
    const std::string abc = tmp.path + "/a/b/c";
    EXPECT_TRUE(util::MakeDir(abc));
    EXPECT_TRUE(std::filesystem::is_directory(tmp.path + "/a/b"));
    EXPECT_TRUE(std::filesystem::is_directory(abc));
    EXPECT_TRUE(util::MakeDir(abc));
    EXPECT_TRUE(util::MakeDir(tmp.path + "/a/b/d/"));
    EXPECT_TRUE(std::filesystem::is_directory(tmp.path + "/a/b/d"));

    writeFile(tmp.path + "/plain", "x");
    EXPECT_FALSE(util::MakeDir(tmp.path + "/plain"));
    EXPECT_FALSE(util::MakeDir(tmp.path + "/plain/sub"));
    EXPECT_FALSE(util::MakeDir(""));
}

class OpenFileLimit : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0); }
    void TearDown() override { ::setrlimit(RLIMIT_NOFILE, &saved); }
    struct rlimit saved;
};

TEST_F(OpenFileLimit, RaisesSoftLimitOnly) {
    if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < 5200) GTEST_SKIP() << "hard limit";
    struct rlimit low = saved;
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

    EXPECT_EQ(server_mgr::chgFileNum(5000), 0);
    struct rlimit now;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, 5200u);
    EXPECT_EQ(now.rlim_max, saved.rlim_max);

    // Already high enough, or nothing asked: unchanged.
    EXPECT_EQ(util::chgFileNum(100), 0);
    EXPECT_EQ(server_mgr::chgFileNum(0), 0);
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, 5200u);

    // The same operation under the utility class.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    EXPECT_EQ(util::chgFileNum(300), 0);
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, 500u);
}

// A hard limit below the target is raised too where the process may do so, and
// the refusal is reported otherwise. Runs in a child: a lowered hard limit
// cannot be taken back without privilege.
TEST_F(OpenFileLimit, HardLimitBelowTarget) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        struct rlimit low;
        low.rlim_cur = 256;
        low.rlim_max = 1000;
        if (::setrlimit(RLIMIT_NOFILE, &low) != 0) ::_exit(2);
        const int result = server_mgr::chgFileNum(5000);
        struct rlimit now;
        ::getrlimit(RLIMIT_NOFILE, &now);
        const long report[3] = {result, static_cast<long>(now.rlim_cur),
                                static_cast<long>(now.rlim_max)};
        if (::write(fds[1], report, sizeof(report)) != sizeof(report)) ::_exit(3);
        ::_exit(0);
    }
    ::close(fds[1]);
    long report[3] = {0, 0, 0};
    ASSERT_EQ(::read(fds[0], report, sizeof(report)), static_cast<ssize_t>(sizeof(report)));
    ::close(fds[0]);
    EXPECT_EQ(WEXITSTATUS(reap(child)), 0);
    // Whether raising a hard limit is allowed depends on privilege (CAP_SYS_RESOURCE),
    // not just on being root: either both limits reach the target, or nothing changes.
    const bool raised = report[0] == 0 && report[1] == 5200 && report[2] == 5200;
    const bool refused = report[0] == -1 && report[1] == 256 && report[2] == 1000;
    EXPECT_TRUE(raised || refused) << report[0] << " " << report[1] << " " << report[2];
}

}  // namespace
