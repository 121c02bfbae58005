#include "log/terminal_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

TEST(TerminalWriter, OwnTextStaysAndNetworkValuesAreEscaped) {
    struct Case {
        const char* name;
        std::string got;
        std::string want;
    };
    const Case cases[] = {
        {"own line ends and blanks", terminal_writer::format_escaped("%s: %s \n", "bob", "hi"),
         "bob: hi \n"},
        {"line feed and carriage return in a value",
         terminal_writer::format_escaped("des=%s|\n", std::string("a\r\nlogin successful.")),
         "des=a\\x0d\\x0alogin successful.|\n"},
        {"escape sequence, tab, DEL and NUL",
         terminal_writer::format_escaped("%s\n", std::string("\x1b[2J\t\x7f\0z", 8)),
         "\\x1b[2J\\x09\\x7f\\x00z\n"},
        {"UTF-8 and backslashes unchanged",
         terminal_writer::format_escaped("%s\n", std::string("gr\xc3\xbc\xc3\x9f \\x41")),
         "gr\xc3\xbc\xc3\x9f \\x41\n"},
        {"numbers", terminal_writer::format_escaped("localport(%d) stopped.\n", 8080),
         "localport(8080) stopped.\n"},
        {"no arguments", terminal_writer::format_escaped("login successful.\n"),
         "login successful.\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// A pipe that nobody reads: writing never blocks the caller, texts past the bound
// are dropped and counted, and what was queued comes out whole and in order once
// the pipe is read.
TEST(TerminalWriter, UnreadPipeNeverBlocksTheCaller) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Fill the pipe so that the writer's first write blocks.
    ASSERT_EQ(::fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
    const std::string block(4096, 'f');
    std::size_t filled = 0;
    while (::write(fds[1], block.data(), block.size()) > 0) filled += block.size();
    ASSERT_EQ(::fcntl(fds[1], F_SETFL, 0), 0);

    std::string expected;
    {
        terminal_writer writer(fds[1], 1000);
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 200; ++i) {
            const std::string line = "line " + std::to_string(i) + "\n";
            writer.write(line);
            if (expected.size() + line.size() <= 1000) expected += line;
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
        EXPECT_FALSE(writer.flush(100ms));
        const std::uint64_t dropped = writer.dropped();
        EXPECT_GT(dropped, 0u);

        // Read everything; the writer catches up and flush() reports it.
        std::string out;
        ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
        char buf[8192];
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            const ssize_t n = ::read(fds[0], buf, sizeof(buf));
            if (n > 0) out.append(buf, static_cast<std::size_t>(n));
            if (out.size() >= filled && writer.flush(10ms)) break;
        }
        ASSERT_TRUE(writer.flush(1s));
        while (true) {
            const ssize_t n = ::read(fds[0], buf, sizeof(buf));
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        ASSERT_GE(out.size(), filled);
        EXPECT_EQ(out.substr(filled), expected);
        EXPECT_EQ(writer.dropped(), dropped);
    }
    ::close(fds[0]);
    ::close(fds[1]);
}

// The bound limits what piles up behind a slow reader, not the size of one text: a
// text larger than the bound goes out whole when no other waits (a pushed message of
// megabytes to a terminal that keeps up). What comes while earlier text still waits
// beyond the bound is dropped, as ever.
TEST(TerminalWriter, ATextLargerThanTheBoundIsTakenWhenNoOtherWaits) {
    const std::string big(5000, 'b');  // five times the bound
    {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        std::string out;
        std::thread reader([&] {
            char buf[8192];
            ssize_t n;
            while ((n = ::read(fds[0], buf, sizeof(buf))) > 0) {
                out.append(buf, static_cast<std::size_t>(n));
            }
        });
        {
            terminal_writer writer(fds[1], 1000);
            writer.write(big);
            EXPECT_TRUE(writer.flush(5s));
            EXPECT_EQ(writer.dropped(), 0u);
        }
        ::close(fds[1]);
        reader.join();
        ::close(fds[0]);
        EXPECT_EQ(out, big);
    }

    // Nobody reads: the first text is taken, and with it waiting (or a second one
    // taken while the first is being written) the third finds the bound passed.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
    const std::string block(4096, 'f');
    while (::write(fds[1], block.data(), block.size()) > 0) {
    }
    ASSERT_EQ(::fcntl(fds[1], F_SETFL, 0), 0);
    {
        terminal_writer writer(fds[1], 1000);
        for (int i = 0; i < 3; ++i) writer.write(big);
        EXPECT_GE(writer.dropped(), 1u);
        EXPECT_LE(writer.dropped(), 2u);
        // The drain thread's write fails once nobody can read, and it ends.
        ::close(fds[0]);
    }
    ::close(fds[1]);
}

}  // namespace
