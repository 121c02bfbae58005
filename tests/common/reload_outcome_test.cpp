#include "reload_outcome.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ReloadOutcome : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/reload-outcome-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        dir = name;
        path = reload_outcome::pathIn(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string dir;
    std::string path;
};

// Each outcome differs from the one before, also when it says the same, and a
// problem's line feed cannot forge another line.
TEST_F(ReloadOutcome, EveryOutcomeIsNewAndReadsBack) {
    reload_outcome writer(path);
    reload_outcome::answer answer;
    std::string before = reload_outcome::snapshot(path);
    EXPECT_EQ(before, "");
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(writer.record({"client.conf:3: gate_tls: bad\nforged", "second"}));
        ASSERT_TRUE(reload_outcome::await(path, before, 1s, answer));
        EXPECT_FALSE(answer.applied);
        ASSERT_EQ(answer.problems.size(), 2u);
        EXPECT_EQ(answer.problems[0], "client.conf:3: gate_tls: bad\\x0aforged");
        EXPECT_EQ(answer.problems[1], "second");
        before = reload_outcome::snapshot(path);
    }
    ASSERT_TRUE(writer.record({}));
    ASSERT_TRUE(reload_outcome::await(path, before, 1s, answer));
    EXPECT_TRUE(answer.applied);
    EXPECT_TRUE(answer.problems.empty());
    EXPECT_FALSE(fs::exists(path + ".new"));
}

// No answer within the time: false, and the wait is bounded; text that is no
// outcome is none; no path writes nothing.
TEST_F(ReloadOutcome, SilenceAndGarbageAreNoAnswer) {
    reload_outcome::answer answer;
    const auto from = std::chrono::steady_clock::now();
    EXPECT_FALSE(reload_outcome::await(path, "", 200ms, answer));
    EXPECT_GE(std::chrono::steady_clock::now() - from, 200ms);
    for (const char* text : {"", "garbage\n", "12 3 maybe\n", "x y applied\n"}) {
        EXPECT_FALSE(reload_outcome::parse(text, answer)) << text;
    }
    EXPECT_TRUE(reload_outcome::parse("12 3 applied\n", answer));
    EXPECT_TRUE(reload_outcome::pathIn("").empty());
    EXPECT_TRUE(reload_outcome("").record({"anything"}));
    // An answer written by another thread while the reader waits.
    std::thread late([this] { reload_outcome(path).record({}); });
    EXPECT_TRUE(reload_outcome::await(path, "", 5s, answer));
    late.join();
    EXPECT_TRUE(answer.applied);
}

// A link planted at the name it writes first is not followed.
TEST_F(ReloadOutcome, PlantedLinkIsNotFollowed) {
    const std::string victim = dir + "/victim";
    {
        std::FILE* f = std::fopen(victim.c_str(), "w");
        std::fputs("precious\n", f);
        std::fclose(f);
    }
    fs::create_symlink(victim, path + ".new");
    EXPECT_FALSE(reload_outcome(path).record({}));
    EXPECT_EQ(reload_outcome::snapshot(victim), "precious\n");
}

}  // namespace
