#include "process/supervisor_store.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "process/fd_store_client.h"
#include "process/instance_handover.h"
#include "process/scm_rights.h"

namespace {

ino_t inodeOf(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// One datagram as a worker could send it, descriptors attached.
bool sendRaw(int socket, const std::string& text, const std::vector<int>& fds) {
    return scm_rights::send(socket, text, fds) == static_cast<ssize_t>(text.size());
}

// Runs body in a forked child, its result as the exit status (0: every check held).
int inChild(const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(body());
    int status = -1;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// A worker gets the kept descriptors from 3 on, named as a service manager names
// them, the descriptors it needs moved out of their way; what it then sends the
// store follows the store protocol: a name stored again replaces the old copy, a
// remove forgets, and what comes without FDSTORE=1, with a bad name or past the
// limit is closed.
TEST(SupervisorStore, WorkerInheritsLikeFromAServiceManagerAndStoresBack) {
    supervisor_store store(4);
    ASSERT_TRUE(store.open());
    int pipeA[2], pipeB[2];
    ASSERT_EQ(::pipe(pipeA), 0);
    ASSERT_EQ(::pipe(pipeB), 0);
    const ino_t a = inodeOf(pipeA[0]), b = inodeOf(pipeB[0]);
    ASSERT_TRUE(store.add("first", ::dup(pipeA[0])));
    ASSERT_TRUE(store.add("second", ::dup(pipeB[0])));
    // A descriptor of the supervisor's that the worker keeps (the pid-file lock): it
    // sits where the inherited ones go.
    int keep = ::fcntl(pipeA[1], F_DUPFD_CLOEXEC, 3);
    const ino_t keptInode = inodeOf(keep);

    const int child = inChild([&]() -> int {
        std::vector<int*> moved{&keep};
        store.placeForWorker(moved);
        if (std::string(std::getenv("LISTEN_FDS")) != "2") return 1;
        if (std::string(std::getenv("LISTEN_FDNAMES")) != "first:second") return 2;
        if (std::string(std::getenv("LISTEN_PID")) != std::to_string(::getpid())) return 3;
        if (inodeOf(3) != a || inodeOf(4) != b) return 4;
        if ((::fcntl(3, F_GETFD) & FD_CLOEXEC) != 0) return 5;
        if (keep < 5 || inodeOf(keep) != keptInode) return 6;
        const int link = supervisor_store::workerSocket();
        if (link < 0 || supervisor_store::workerLimit() != 4) return 7;
        fd_store_client client(link, supervisor_store::workerLimit(), false);
        std::string error;
        int s1 = ::socket(AF_INET, SOCK_STREAM, 0), s2 = ::socket(AF_INET, SOCK_STREAM, 0);
        if (!client.store("port-1", s1, error) || !client.store("port-1", s2, error)) return 8;
        if (!client.remove("first", error)) return 9;
        if (!sendRaw(link, "FDNAME=x", {s1})) return 10;             // no FDSTORE=1
        if (!sendRaw(link, "FDSTORE=1\nFDNAME=a:b", {s1})) return 11;  // bad name
        if (!sendRaw(link, "FDSTORE=1\nFDNAME=many", {s1, s2, 3})) return 12;  // one past the limit
        return 0;
    });
    ASSERT_EQ(child, 0);
    // The supervisor's own copies stayed where they were.
    EXPECT_EQ(store.entries().size(), 2u);
    EXPECT_GT(store.receive(), 0u);
    std::vector<std::string> names;
    for (const auto& e : store.entries()) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"second", "port-1", "many", "many"}));
    EXPECT_EQ(store.refused(), 3u);
    EXPECT_EQ(inodeOf(store.entries()[0].fd), b);
    for (int fd : {pipeA[0], pipeA[1], pipeB[0], pipeB[1], keep}) ::close(fd);
}

// Removes mark and compact later: what entries() shows, which descriptors are closed
// and how much room is left are as if each remove had taken its entries out at once.
TEST(SupervisorStore, RemovesKeepOrderDescriptorsAndRoomAcrossCompaction) {
    supervisor_store store(12);
    std::vector<int> fds;
    for (int i = 0; i < 10; ++i) {
        fds.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(store.add("a" + std::to_string(i), fds.back()));
    }
    const int dupA = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int dupB = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(store.add("dup", dupA));
    ASSERT_TRUE(store.add("dup", dupB));
    EXPECT_FALSE(store.add("full", ::open("/dev/null", O_RDONLY | O_CLOEXEC)));
    EXPECT_EQ(store.remove("dup"), 2u);
    EXPECT_EQ(store.remove("dup"), 0u);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(store.remove("a" + std::to_string(i)), 1u) << i;
    // Checked before anything opens again (which would reuse the numbers).
    for (int i = 0; i < 10; ++i) EXPECT_EQ(::fcntl(fds[i], F_GETFD) >= 0, i >= 6) << i;
    for (const int fd : {dupA, dupB}) EXPECT_LT(::fcntl(fd, F_GETFD), 0);
    ASSERT_TRUE(store.add("a3", ::open("/dev/null", O_RDONLY | O_CLOEXEC)));
    std::vector<std::string> names;
    for (const auto& e : store.entries()) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"a6", "a7", "a8", "a9", "a3"}));
    // Room for seven more: the removed ones gave theirs back.
    for (int i = 0; i < 7; ++i) {
        EXPECT_TRUE(store.add("b" + std::to_string(i), ::open("/dev/null", O_RDONLY | O_CLOEXEC)));
    }
    EXPECT_FALSE(store.add("c", ::open("/dev/null", O_RDONLY | O_CLOEXEC)));
    EXPECT_EQ(store.remove("a7"), 1u);
    EXPECT_EQ(store.entries().size(), 11u);
    store.closeAll();
}

// A worker of a supervisor that holds thousands of tunnels has not twice as many
// descriptors to spare: under an open-file limit a little above what is kept, every
// kept descriptor still arrives at its place, and the worker's own survive.
TEST(SupervisorStore, WorkerInheritsEveryDescriptorUnderATightFileLimit) {
    const std::size_t kKept = 300;
    supervisor_store store(kKept);
    ASSERT_TRUE(store.open());
    std::vector<ino_t> inodes;
    for (std::size_t i = 0; i < kKept; ++i) {
        int p[2];
        ASSERT_EQ(::pipe(p), 0);
        inodes.push_back(inodeOf(p[0]));
        ::close(p[1]);
        // Each sits a little above its place, where another of them is: in its way.
        ASSERT_TRUE(store.add("p" + std::to_string(i), p[0]));
    }
    int keep = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const ino_t keptInode = inodeOf(keep);

    const int child = inChild([&]() -> int {
        struct rlimit tight;
        ::getrlimit(RLIMIT_NOFILE, &tight);
        tight.rlim_cur = kKept + 64;
        if (::setrlimit(RLIMIT_NOFILE, &tight) != 0) return 1;
        std::vector<int*> moved{&keep};
        store.placeForWorker(moved);
        if (std::string(std::getenv("LISTEN_FDS")) != std::to_string(kKept)) return 2;
        for (std::size_t i = 0; i < kKept; ++i) {
            if (inodeOf(3 + static_cast<int>(i)) != inodes[i]) return 3;
        }
        if (keep < 3 + static_cast<int>(kKept) || inodeOf(keep) != keptInode) return 4;
        return 0;
    });
    EXPECT_EQ(child, 0);
    store.closeAll();
    ::close(keep);
}

// The other side of a --restart, on a socket in a scratch folder: every descriptor
// in order with its name (in more than one batch), and the pid file's lock, which
// stays held by the new instance once the old one's descriptor is gone.
TEST(InstanceHandover, HandsDescriptorsAndTheLockOnlyWhenTaken) {
    char folder[] = "/tmp/handover.XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string path = instance_handover::socketPath(folder, "client");
    const std::string pidFile = std::string(folder) + "/client.pid";

    instance_handover::taken t;
    std::string why;
    EXPECT_FALSE(instance_handover::request(path, std::chrono::seconds(2), t, why));
    EXPECT_FALSE(why.empty());

    const int listener = instance_handover::listenAt(path);
    ASSERT_GE(listener, 0);
    for (const bool confirmed : {true, false}) {
        SCOPED_TRACE(confirmed);
        const int lock = ::open(pidFile.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
        std::vector<supervisor_store::entry> kept;
        std::vector<ino_t> inodes;
        for (int i = 0; i < 300; ++i) {
            int p[2];
            ASSERT_EQ(::pipe(p), 0);
            ::close(p[1]);
            inodes.push_back(inodeOf(p[0]));
            kept.push_back({"t" + std::to_string(i), p[0]});
        }
        bool asked = false;
        instance_handover::taken got;
        std::thread asker([&] {
            asked = instance_handover::request(path, std::chrono::seconds(10), got, why);
            if (!asked) return;
            if (confirmed) {
                instance_handover::confirm(got, std::chrono::seconds(5));
            } else {
                ::close(got.conn);
            }
        });
        struct pollfd p{listener, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 5000), 1);
        pid_t askerPid = 0;
        const int conn = instance_handover::acceptRequest(listener, std::chrono::seconds(5), askerPid);
        ASSERT_GE(conn, 0);
        EXPECT_EQ(askerPid, ::getpid());
        const bool taken = instance_handover::give(conn, kept, lock, std::chrono::seconds(5));
        EXPECT_EQ(taken, confirmed);
        // Taken: the connection stays open until the old instance ends, which the new
        // one waits for.
        if (taken) ::close(conn);
        asker.join();
        ASSERT_TRUE(asked) << why;
        ASSERT_EQ(got.fds.size(), kept.size());
        for (std::size_t i = 0; i < kept.size(); ++i) {
            EXPECT_EQ(got.fds[i].name, kept[i].name);
            EXPECT_EQ(inodeOf(got.fds[i].fd), inodes[i]);
            ::close(got.fds[i].fd);
            ::close(kept[i].fd);
        }
        ::close(lock);
        const int other = ::open(pidFile.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0) << "the lock went with the descriptor";
        ::close(got.lockFd);
        EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
        ::close(other);
    }
    ::close(listener);
    std::filesystem::remove_all(folder);
}

}  // namespace
