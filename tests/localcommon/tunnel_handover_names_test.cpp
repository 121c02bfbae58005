#include "tunnel/tunnel_handover.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "process/fd_store_client.h"

// The names a stop hands to systemd come back to the next start in one variable,
// LISTEN_FDNAMES, which must pass exec: a full store (the unit's FDSTORE=32768) of
// tunnel descriptors, with ports and the state beside them, still starts.

namespace {

const std::size_t kUnitStoreLimit = 32768;

int spawnWith(const std::string& variable) {
    std::vector<char*> env{const_cast<char*>(variable.c_str()), nullptr};
    char* argv[] = {const_cast<char*>("true"), nullptr};
    pid_t pid = -1;
    const int err = ::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, env.data());
    if (err != 0) return err;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(TunnelHandoverNames, AFullStoreOfNamesPassesExec) {
    // The most names a start can see: every slot but the state's a tunnel's, and
    // a few ports (each takes a slot and a longer name).
    const std::size_t ports = 64;
    std::string names = tunnel_handover::kStateName;
    std::set<std::string> seen{names};
    for (std::size_t p = 0; p < ports; ++p) {
        const std::string name = tunnel_handover::portName(65535 - static_cast<int>(p));
        names += ":" + name;
        seen.insert(name);
    }
    for (std::size_t n = 0; n + ports + 1 < kUnitStoreLimit; ++n) {
        const std::string name = tunnel_handover::tunnelName(n);
        ASSERT_TRUE(fd_store_client::validName(name)) << n << " " << name;
        ASSERT_TRUE(seen.insert(name).second) << n << " " << name << " named twice";
        names += ":" + name;
    }
    EXPECT_EQ(spawnWith("LISTEN_FDNAMES=" + names), 0)
        << names.size() << " bytes: " << std::strerror(E2BIG);
}

TEST(TunnelHandoverNames, NumberedInTurnShortestFirst) {
    const std::vector<std::pair<std::size_t, std::string>> cases{
        {0, "0"}, {63, "."}, {64, "00"}, {64 + 64 * 64 - 1, ".."}, {64 + 64 * 64, "000"}};
    for (const auto& c : cases) EXPECT_EQ(tunnel_handover::tunnelName(c.first), c.second) << c.first;
}

}  // namespace
