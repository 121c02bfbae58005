#include "process/fd_store_client.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "child_process.h"
#include "fd_store_emulator.h"
#include "process/inherited_fds.h"
#include "process/sealed_memfd.h"
#include "wait_until.h"

// Handing descriptors to a store and taking them back: the client's side of the
// protocol against the store emulator, which keeps systemd's rules.

namespace {

using client_test::ChildOptions;
using client_test::FdStoreEmulator;

// Whether fd's peer (the other end of a socketpair) has been closed by the store.
bool peerClosed(int fd) {
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

struct Pair {
    Pair() { ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds); }
    ~Pair() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    int fds[2] = {-1, -1};
};

TEST(FdStoreClient, NamesRemovalTheLimitAndNoDescriptorTwice) {
    FdStoreEmulator store(3);
    fd_store_client client(store.address(), 3);
    ASSERT_TRUE(client.usable());
    Pair a, b, c;
    std::string error;
    ASSERT_TRUE(client.store("first", a.fds[0], error)) << error;
    ASSERT_TRUE(client.store("second", b.fds[0], error)) << error;
    ::close(a.fds[0]);
    a.fds[0] = -1;
    // The store's copy keeps the socket open after ours is closed.
    store.settle();
    EXPECT_FALSE(peerClosed(a.fds[1]));
    EXPECT_EQ(store.names(), (std::vector<std::string>{"first", "second"}));

    // Bad names never go out (':' joins LISTEN_FDNAMES).
    for (const std::string& bad : {std::string(), std::string("a:b"), std::string(256, 'x'),
                                   std::string("tab\there")}) {
        EXPECT_FALSE(client.store(bad, c.fds[0], error)) << bad;
    }
    ASSERT_TRUE(client.remove("first", error)) << error;
    store.settle();
    EXPECT_TRUE(peerClosed(a.fds[1])) << "removed: the last copy is closed";
    EXPECT_EQ(store.names(), std::vector<std::string>{"second"});

    // The same open file again is kept once; then the client's own limit holds.
    ASSERT_TRUE(client.store("again", b.fds[0], error)) << error;
    EXPECT_FALSE(client.store("third", c.fds[0], error)) << "three sent: the limit";
    EXPECT_NE(error.find("limit"), std::string::npos) << error;
    store.settle();
    EXPECT_EQ(store.names(), std::vector<std::string>{"second"});
    EXPECT_EQ(store.refused(), 0u);

    // A stop for good: everything closes.
    ::close(b.fds[0]);
    b.fds[0] = -1;
    EXPECT_FALSE(peerClosed(b.fds[1]));
    store.flush();
    EXPECT_TRUE(peerClosed(b.fds[1]));
}

TEST(FdStoreEmulator, AHangUpRemovesADescriptorUnlessItCameWithFdpollZero) {
    FdStoreEmulator store(8);
    const int raw = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    fd_store_client polled(raw, 8, true);
    fd_store_client client(store.address(), 8);
    // A raw notify message without FDPOLL=0, as a program that wants the default.
    const auto sendPolled = [&](int fd, const std::string& name) {
        const std::string text = "FDSTORE=1\nFDNAME=" + name + "\n";
        sockaddr_un to{};
        to.sun_family = AF_UNIX;
        std::memcpy(to.sun_path, store.address().data(), store.address().size());
        to.sun_path[0] = '\0';
        iovec iov{const_cast<char*>(text.data()), text.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr msg{};
        msg.msg_name = &to;
        msg.msg_namelen =
            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + store.address().size());
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
        return ::sendmsg(raw, &msg, 0) == static_cast<ssize_t>(text.size());
    };
    Pair watched, unwatched;
    ASSERT_TRUE(sendPolled(watched.fds[0], "watched"));
    std::string error;
    ASSERT_TRUE(client.store("unwatched", unwatched.fds[0], error)) << error;
    store.settle();
    ASSERT_EQ(store.count(), 2u);
    // Both peers go: a hang-up on both kept sockets.
    ::close(watched.fds[1]);
    ::close(unwatched.fds[1]);
    watched.fds[1] = unwatched.fds[1] = -1;
    EXPECT_TRUE(waitUntil([&] { return store.count() == 1; }));
    EXPECT_EQ(store.names(), std::vector<std::string>{"unwatched"});
}

TEST(FdStoreEmulator, TheNextProcessGetsTheKeptDescriptorsFromThreeOnWithTheirNames) {
    FdStoreEmulator store(8);
    fd_store_client client(store.address(), 8);
    std::string error;
    const int memfd = sealed_memfd::create("state", "hello", error);
    ASSERT_GE(memfd, 0) << error;
    Pair p;
    ASSERT_TRUE(client.store("sock", p.fds[0], error));
    ASSERT_TRUE(client.store("state", memfd, error));
    ::close(memfd);
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ChildOptions options;
    options.stdoutFd = out[1];
    const pid_t child = store.startNext(
        {"/bin/sh", "-c",
         "echo \"$LISTEN_FDS $LISTEN_FDNAMES $([ \"$LISTEN_PID\" = $$ ] && echo own)"
         " $(cat <&4) $FDSTORE\""},
        options);
    ::close(out[1]);
    EXPECT_EQ(client_test::waitChild(child), 0);
    std::string printed;
    char buf[512];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) printed.append(buf, n);
    ::close(out[0]);
    EXPECT_EQ(printed.substr(0, printed.find('\n')), "2 sock:state own hello 8") << printed;
    // The store keeps them until they are removed.
    EXPECT_EQ(store.count(), 2u);
}

TEST(InheritedFds, EachNameOnceAndWhatNobodyClaimsIsClosed) {
    Pair a, b;
    const int keptA = ::dup(a.fds[0]);
    const int keptB = ::dup(b.fds[0]);
    {
        inherited_fds fds({{keptA, "port-1"}, {keptB, "t0-l"}});
        EXPECT_EQ(fds.names(), (std::vector<std::string>{"port-1", "t0-l"}));
        EXPECT_EQ(fds.take("port-1"), keptA);
        EXPECT_EQ(fds.take("port-1"), -1) << "handed out once";
        EXPECT_EQ(fds.take("nothing"), -1);
        EXPECT_EQ(fds.size(), 1u);
    }
    // t0-l was not claimed: closed with the object, port-1 is the taker's.
    EXPECT_EQ(::fcntl(keptB, F_GETFD), -1);
    EXPECT_NE(::fcntl(keptA, F_GETFD), -1);
    ::close(keptA);
}

TEST(InheritedFds, VariablesMeantForAnotherProcessAreDroppedNotTaken) {
    ::setenv("LISTEN_PID", std::to_string(::getpid() + 1).c_str(), 1);
    ::setenv("LISTEN_FDS", "2", 1);
    ::setenv("LISTEN_FDNAMES", "a:b", 1);
    std::string problem;
    inherited_fds fds = inherited_fds::fromEnvironment(&problem);
    EXPECT_TRUE(fds.empty());
    EXPECT_NE(problem.find("not this process"), std::string::npos) << problem;
    EXPECT_EQ(std::getenv("LISTEN_PID"), nullptr);
    EXPECT_EQ(std::getenv("LISTEN_FDS"), nullptr);
    EXPECT_EQ(std::getenv("LISTEN_FDNAMES"), nullptr);
    // Descriptor 3 of this process is still whatever it was.
    problem.clear();
    EXPECT_TRUE(inherited_fds::fromEnvironment(&problem).empty());
    EXPECT_TRUE(problem.empty()) << "no variables: nothing to say";
}

TEST(SealedMemfd, ReadsBackWhatWasWrittenAndRefusesWhatCouldChange) {
    std::string error;
    const std::string bytes(100000, 'z');
    const int fd = sealed_memfd::create("state", bytes, error);
    ASSERT_GE(fd, 0) << error;
    EXPECT_EQ(::write(fd, "x", 1), -1) << "sealed against writes";
    std::string back;
    ASSERT_TRUE(sealed_memfd::read(fd, 1 << 20, back, error)) << error;
    EXPECT_EQ(back, bytes);
    EXPECT_FALSE(sealed_memfd::read(fd, 1000, back, error)) << "larger than allowed";
    ::close(fd);

    const int open = ::memfd_create("unsealed", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    EXPECT_FALSE(sealed_memfd::read(open, 1000, back, error));
    EXPECT_NE(error.find("not sealed"), std::string::npos) << error;
    ::close(open);
    Pair p;
    EXPECT_FALSE(sealed_memfd::read(p.fds[0], 1000, back, error)) << "a socket is no memfd";
}

}  // namespace
