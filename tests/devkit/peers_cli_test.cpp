// The development and benchmark peers (devgate, devrelay, faultproxy, benchgate,
// benchrelay) as a person or a script runs them: the command line, the listening
// line, commands on standard input, and a clean stop on quit, SIGINT or SIGTERM.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "child_process.h"
#include "process/util.h"
#include "wait_until.h"

namespace {

using std::chrono::milliseconds;

// A program under test with pipes on its standard input and output.
class Child {
public:
    // Makes one pipe for each direction, gives the program in[0] and out[1], and keeps in[1] and
    // out[0] for write() and line(). If a pipe cannot be made, pid and both descriptors stay -1,
    // which the other methods treat as nothing to do or nothing to read.
    explicit Child(const std::vector<std::string>& args) {
        int in[2];
        int out[2];
        if (pipe(in) != 0) return;
        if (pipe(out) != 0) {
            close(in[0]);
            close(in[1]);
            return;
        }
        client_test::ChildOptions options;
        options.stdinFd = in[0];
        options.stdoutFd = out[1];
        try {
            pid = client_test::spawnChild(args, options);
        } catch (const std::runtime_error& e) {
            // A failed start is recorded as a test failure and not thrown on, so the code below
            // still closes the child's ends and the destructor owns the other two.
            ADD_FAILURE() << e.what();
        }
        // The parent must drop its copies of the child's ends. While it held out[1] itself, read()
        // in line() would never report the end of the output after the program exits.
        close(in[0]);
        close(out[1]);
        toChild = in[1];
        fromChild = out[0];
    }
    // Kills and reaps a program that a failed test left running. The exited flag matters because a
    // pid already collected by wait() may belong to another process by now.
    ~Child() {
        closeInput();
        if (pid > 0 && !exited) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (fromChild >= 0) close(fromChild);
    }

    void write(const std::string& text) {
        if (toChild >= 0) ::write(toChild, text.data(), text.size());
    }
    // May be called twice, as when a test closes the input and the destructor does so again: the
    // -1 makes the second call, and any later write(), do nothing.
    void closeInput() {
        if (toChild >= 0) close(toChild);
        toChild = -1;
    }
    // The next line of output without its line feed; empty on time-out or end.
    std::string line(milliseconds timeout = milliseconds(5000)) {
        // The deadline is fixed once, so output that trickles in without a line feed cannot
        // stretch the wait.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::size_t eol;
        // Looks in the buffer before polling. One read may bring several lines, such as "ok quit"
        // and "devgate stopped" together, and the later calls then return theirs without touching
        // the pipe.
        while ((eol = buffered.find('\n')) == std::string::npos) {
            const auto left = std::chrono::duration_cast<milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fromChild, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
            char buf[4096];
            const ssize_t n = read(fromChild, buf, sizeof(buf));
            // At the end of the output an unfinished last line stays in the buffer and is not
            // returned. An empty line also gives "", so callers cannot tell it from the end or a
            // time-out.
            if (n <= 0) return "";
            buffered.append(buf, static_cast<std::size_t>(n));
        }
        const std::string l = buffered.substr(0, eol);
        buffered.erase(0, eol + 1);
        return l;
    }
    // The exit status, or -1 when the program is still running after timeout.
    int wait(milliseconds timeout = milliseconds(5000)) {
        // Without this check a pid of -1 would make waitpid wait for any child of the test
        // process.
        if (pid <= 0) return -1;
        int status = 0;
        // WNOHANG makes waitpid return 0 while the program runs, so the condition holds only once
        // this very pid has been collected.
        if (!waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout)) return -1;
        exited = true;
        // Death by a signal becomes 128 plus its number, as shells report it: SIGTERM, 15, gives
        // 143. A program that handles the signal and leaves with 0 is thus told apart from one the
        // signal killed.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // Public because the signal test sends to it directly; -1 until the program has started.
    pid_t pid = -1;

private:
    int toChild = -1;
    int fromChild = -1;
    bool exited = false;
    std::string buffered;
};

std::string program(const char* name) { return std::string(CLIENT_BIN_DIR) + "/" + name; }

class PeersCliTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Checked before each test so that a missing program is named by its path, and does not
        // show up only as a line that never came.
        for (const char* name : {"devgate", "devrelay", "faultproxy", "benchgate", "benchrelay"}) {
            ASSERT_EQ(access(program(name).c_str(), X_OK), 0) << program(name) << " is not built";
        }
        // Must be a writable array, since mkdtemp replaces the six X characters in place.
        char dir[] = "/tmp/peers-cli-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        tmp = dir;
        config = tmp + "/devgate.ini";
        // The unnamed stream closes at the end of this statement, so the file is complete before a
        // test starts devgate with it. Port 0 lets the system pick a free port, which keeps
        // parallel runs from colliding.
        std::ofstream(config) << "[gate]\nlisten_port=0\nrelay_port=7000\n[user.demo]\npassword_md5="
                              << util::getmd5("demo-password") << "\nmap1=8080 127.0.0.1 8000\n";
    }
    void TearDown() override {
        // The file goes first, because rmdir removes only an empty directory.
        unlink(config.c_str());
        rmdir(tmp.c_str());
    }
    std::string tmp;
    std::string config;
};

TEST_F(PeersCliTest, DevgateAnswersCommandsUntilQuit) {
    Child gate({program("devgate"), "-c", config});
    const std::string listening = gate.line();
    const std::string prefix = "devgate listening on 127.0.0.1:";
    ASSERT_EQ(listening.compare(0, prefix.size(), prefix), 0) << listening;
    // The configuration asks for port 0, so a number above 0 here shows that the line reports the
    // port actually bound.
    EXPECT_GT(std::atoi(listening.c_str() + prefix.size()), 0) << listening;  // the real port
    // Four lines go in at once and three answers are expected: the carriage return is no part of
    // the command, the blank line gets no answer, and a refused push does not stop the commands
    // after it.
    gate.write("push nobody hi\r\n\nstartconn silent\nquit\n");
    EXPECT_EQ(gate.line(), "error no link for user nobody");
    EXPECT_EQ(gate.line(), "ok startconn");
    EXPECT_EQ(gate.line(), "ok quit");
    EXPECT_EQ(gate.line(), "devgate stopped");
    EXPECT_EQ(gate.wait(), 0);
}

TEST_F(PeersCliTest, FaultproxyAnswersCommandsUntilQuit) {
    // Nothing has to listen on the target port, since the test never connects through the proxy.
    Child proxy({program("faultproxy"), "--listen", "127.0.0.1:0", "--target", "127.0.0.1:1"});
    const std::string prefix = "faultproxy listening on 127.0.0.1:";
    EXPECT_EQ(proxy.line().compare(0, prefix.size(), prefix), 0);
    proxy.write("delay 5\ncut sideways\nstats\nquit\n");
    EXPECT_EQ(proxy.line(), "ok delay");
    EXPECT_EQ(proxy.line(), "error expected fin or rst");
    // One accepted and one refused command came before: faults is 1 and cuts is still 0, so the
    // refused cut was not counted.
    EXPECT_EQ(proxy.line(),
              "ok stats accepted=0 open=0 up=0 down=0 dropped_up=0 dropped_down=0 cuts=0 "
              "blackholes=0 faults=1");
    EXPECT_EQ(proxy.line(), "ok quit");
    EXPECT_EQ(proxy.line(), "faultproxy stopped");
    EXPECT_EQ(proxy.wait(), 0);
}

TEST_F(PeersCliTest, PeersOutliveTheirInputAndStopOnSignals) {
    // The listening text is compared as a prefix, because a port may follow it, while the stopped
    // text must match the whole line.
    struct Case {
        std::vector<std::string> args;
        int signal;
        const char* listening;
        const char* stopped;
    };
    const std::vector<Case> cases = {
        {{program("devgate"), "-c", config, "--listen", "127.0.0.1:0"}, SIGTERM,
         "devgate listening on 127.0.0.1:", "devgate stopped"},
        {{program("devgate"), "-c", config}, SIGINT, "devgate listening on ", "devgate stopped"},
        {{program("devrelay"), "--listen", "127.0.0.1:0", "--pair-timeout", "1"}, SIGINT,
         "devrelay listening on 127.0.0.1:", "devrelay stopped"},
        {{program("faultproxy"), "--listen", "127.0.0.1:0", "--target", "127.0.0.1:1"}, SIGTERM,
         "faultproxy listening on 127.0.0.1:", "faultproxy stopped"},
        {{program("benchgate"), "--relay", "127.0.0.1:7000", "--map", "u@8080=[::1]:80"}, SIGTERM,
         "benchgate listening on 127.0.0.1:", "benchgate stopped granted=0 refused=0"},
        {{program("benchrelay"), "--forward", "127.0.0.1:0=127.0.0.1:1"}, SIGINT,
         "benchrelay forward on 127.0.0.1:", "benchrelay stopped tunnels=0 failed=0"},
    };
    for (const Case& k : cases) {
        Child peer(k.args);
        // Reading this line first also holds the signal back until the program reports that it is
        // listening.
        EXPECT_EQ(peer.line().compare(0, std::strlen(k.listening), k.listening), 0) << k.args[0];
        peer.closeInput();  // as when started in the background with </dev/null
        // Here -1 is the wanted result: the program is still running 300 ms after its input ended.
        EXPECT_EQ(peer.wait(milliseconds(300)), -1) << k.args[0] << " ended with its input";
        kill(peer.pid, k.signal);
        EXPECT_EQ(peer.line(), k.stopped);
        EXPECT_EQ(peer.wait(), 0) << k.args[0];
    }
}

TEST_F(PeersCliTest, UsageAndConfigurationErrors) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* firstLine;
    };
    const std::string missing = tmp + "/missing.ini";
    // A first line starting with "usage:" goes with status 0 when help was asked for and 2
    // otherwise. Status 1 goes with a message that starts with the program's name.
    const std::vector<Case> cases = {
        {{program("devgate"), "--help"}, 0, "usage: devgate -c FILE [--listen IP:PORT]"},
        {{program("devrelay"), "--help"}, 0, "usage: devrelay [-c FILE] [--listen IP:PORT] [--pair-timeout SEC]"},
        {{program("devgate")}, 2, "usage: devgate -c FILE [--listen IP:PORT]"},
        {{program("devgate"), "-c", missing}, 1, "devgate: "},
        {{program("devgate"), "-c", config, "--listen", "localhost:1"}, 1, "devgate: not a numeric IP address"},
        {{program("devrelay"), "--pair-timeout", "0"}, 1, "devrelay: --pair-timeout"},
        {{program("faultproxy"), "--help"}, 0, "usage: faultproxy --listen IP:PORT --target IP:PORT"},
        {{program("faultproxy"), "--listen", "127.0.0.1:0"}, 2, "usage: faultproxy"},
        {{program("faultproxy"), "--listen", "127.0.0.1:0", "--target", "x:1"}, 1, "faultproxy: not a numeric IP address"},
        {{program("benchgate"), "-h"}, 0, "usage: benchgate --relay IP:PORT [--listen IP:PORT]"},
        {{program("benchgate")}, 1, "benchgate: --relay IP:PORT is required"},
        // The benchmark peers refuse a bad value at once, before reading on.
        {{program("benchgate"), "--listen", "127.0.0.1", "--bogus"}, 1, "benchgate: expected IP:PORT"},
        {{program("benchgate"), "--relay", "127.0.0.1:7000", "--map", "8080"}, 1, "benchgate: --map wants"},
        {{program("benchrelay"), "--handshake"}, 2, "usage: benchrelay"},
        {{program("benchrelay")}, 1, "benchrelay: no listener given"},
        {{program("benchrelay"), "--forward", "127.0.0.1:0="}, 1, "benchrelay: --forward wants"},
    };
    for (const Case& k : cases) {
        Child peer(k.args);
        const std::string first = peer.line();
        // A time-out or missing output gives an empty string, which does not match the prefix
        // either, so silence fails the case too.
        EXPECT_EQ(first.compare(0, std::strlen(k.firstLine), k.firstLine), 0) << first;
        EXPECT_EQ(peer.wait(), k.status) << first;
    }
}

}  // namespace
