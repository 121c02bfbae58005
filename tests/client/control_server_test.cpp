#include "control_server.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "control_client.h"
#include "base/control_frame.h"
#include "log_capture.h"
#include "log_text.h"
#include "text_file.h"
#include "wait_until.h"

namespace {

class ControlServerPath : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/control-server-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/run/pid_client/client.sock";
    }
    void TearDown() override { std::system(("rm -rf " + dir).c_str()); }

    static std::shared_ptr<control_server> server(const std::string& name) {
        return std::make_shared<control_server>(
            [name](const std::string& request) { return name + " " + request; });
    }
    std::string ask() {
        std::string answer, error;
        if (control_client::ask(path, "status text", answer, error, std::chrono::seconds(5)) !=
            control_client::outcome::answered) {
            return "no answer: " + error;
        }
        return answer;
    }

    std::string dir;
    std::string path;
};

// The folder beside the pid file is made when missing; a socket left by an instance
// that died is replaced, one that answers is not taken over, and a file that is no
// socket is left alone.
TEST_F(ControlServerPath, TakesOnlyASocketNobodyAnswersOn) {
    std::string error;
    auto first = server("first");
    ASSERT_TRUE(first->start(path, error)) << error;
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_EQ(ask(), "first status text");

    auto second = server("second");
    EXPECT_FALSE(second->start(path, error));
    EXPECT_EQ(error, "another instance answers there");
    EXPECT_EQ(ask(), "first status text");
    first->stop();
    EXPECT_NE(::lstat(path.c_str(), &st), 0) << "the socket outlives its server";

    // What a killed instance leaves: a socket file with nobody behind it.
    const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address;
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(stale);
    auto third = server("third");
    ASSERT_TRUE(third->start(path, error)) << error;
    EXPECT_EQ(ask(), "third status text");
    third->stop();

    client_test::writeFile(path, "not a socket");
    auto fourth = server("fourth");
    EXPECT_FALSE(fourth->start(path, error));
    EXPECT_EQ(client_test::readFile(path), "not a socket");
}

// Out of descriptors, the connection waiting in the queue keeps the socket readable:
// the server pauses between tries, as the mapped ports do, instead of spinning on it
// and writing a warning each turn; once descriptors are back the peer is answered.
TEST_F(ControlServerPath, PausesWhileOutOfDescriptorsAndAnswersAfter) {
#ifdef CLIENT_SANITIZE_UNDEFINED
    // As for the mapped ports' test of the same: UBSan's type checks need a free
    // descriptor, and report a false "invalid vptr" without one.
    GTEST_SKIP() << "not under UBSan: its type checks need a free descriptor";
#endif
    LogCapture::setUpSink();
    std::string error;
    auto running = server("running");
    ASSERT_TRUE(running->start(path, error)) << error;

    const int peer = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(peer, 0);
    // Reading the log opens files, which cannot be done while none can be: the log
    // file is opened now, once, and read through that descriptor.
    int logFile = -1;
    for (int fd = 0; fd < 1024 && logFile < 0; ++fd) {
        char target[512];
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = ::readlink(link.c_str(), target, sizeof(target) - 1);
        if (n <= 0) continue;
        const std::string name(target, static_cast<std::size_t>(n));
        if (name.find("/logcapture") != std::string::npos) {
            logFile = ::open(link.c_str(), O_RDONLY | O_CLOEXEC);
        }
    }
    ASSERT_GE(logFile, 0);
    const auto refusals = [logFile](const std::string& needle) {
        std::string all;
        char chunk[65536];
        for (off_t at = 0;;) {
            const ssize_t n = ::pread(logFile, chunk, sizeof(chunk), at);
            if (n <= 0) break;
            all.append(chunk, static_cast<std::size_t>(n));
            at += n;
        }
        return client_test::countOf(all, needle);
    };
    const std::string refusal = "control_server| err=24|";
    const std::size_t before = refusals(refusal);
    rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> filler;
    for (int fd; (fd = ::dup(peer)) >= 0;) filler.push_back(fd);
    const int full = errno;

    sockaddr_un address;
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    const int connected = ::connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    // A try, and the one after it.
    const bool retried =
        waitUntil([&] { return refusals(refusal) >= before + 2; }, std::chrono::seconds(5));
    for (const int fd : filler) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(full, EMFILE);
    ASSERT_EQ(connected, 0) << std::strerror(errno);
    EXPECT_TRUE(retried);

    const std::string request = control_frame::encode("status text");
    ASSERT_EQ(::send(peer, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    std::string answer;
    std::size_t consumed = 0;
    std::string received;
    char chunk[256];
    while (control_frame::decode(received.data(), received.size(), 1024, answer, consumed) ==
           control_frame::result::incomplete) {
        pollfd readable{peer, POLLIN, 0};
        if (::poll(&readable, 1, 5000) != 1) break;
        const ssize_t n = ::recv(peer, chunk, sizeof(chunk), 0);
        if (n <= 0) break;
        received.append(chunk, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(answer, "running status text");
    ::close(peer);
    EXPECT_LT(refusals(refusal), before + 10) << "one warning per turn of a spinning accept";
    ::close(logFile);
    running->stop();
}

// The socket's mode is its own: the process's umask, which every other thread's new
// files get too, is left as it is while the socket is made.
TEST_F(ControlServerPath, OtherThreadsFilesKeepTheirModeWhileTheSocketIsMade) {
    const mode_t mask = ::umask(022);
    ::umask(mask);
    std::atomic<bool> done{false};
    std::atomic<int> narrowed{0};
    std::atomic<int> made{0};
    std::thread maker([&] {
        const std::string file = dir + "/made";
        while (!done.load()) {
            const int fd = ::open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
            if (fd < 0) continue;
            struct stat st;
            if (::fstat(fd, &st) == 0 && (st.st_mode & 0777) != (0666 & ~mask)) ++narrowed;
            ++made;
            ::close(fd);
            ::unlink(file.c_str());
        }
    });
    std::string error;
    for (int i = 0; i < 300 && narrowed.load() == 0; ++i) {
        auto each = server("each");
        if (!each->start(path, error)) break;
        each->stop();
    }
    done = true;
    maker.join();
    EXPECT_EQ(error, "");
    EXPECT_GT(made.load(), 0);
    EXPECT_EQ(narrowed.load(), 0) << "a file made beside the socket got the narrowed umask";
}

}  // namespace
