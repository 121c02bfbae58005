// `client -t` as the service will meet it: paths checked as the service's user, the
// folders the unit hides, and the credentials file.
#include "service_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "test_pki.h"
#include "text_file.h"

namespace {

using client_test::readFile;
using client_test::writeFile;

class ServiceCheck : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/service-check-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        settings.user = "no-such-user-for-the-check";
        settings.serviceConfig = dir + "/client.conf";
        settings.credentials = dir + "/credentials";
        settings.hiddenFolders = {dir + "/home"};
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Loads a client.conf of [default] lines, a gate and more [server] lines.
    void load(const std::string& defaults, const std::string& server = "") {
        writeFile(dir + "/client.conf", "[default]\npid_path=" + dir + "/run\n" + defaults +
                                            "[server]\ngatesvrip=127.0.0.1\n" + server);
        config = std::make_unique<client_config>();
        ASSERT_TRUE(config->initConfig(dir + "/client.conf")) << config->last_error;
    }
    static bool has(const std::vector<std::string>& lines, const std::string& part) {
        for (const std::string& line : lines) {
            if (line.find(part) != std::string::npos) return true;
        }
        return false;
    }
    static std::string all(const std::vector<std::string>& lines) {
        std::string text;
        for (const std::string& line : lines) text += line + "\n";
        return text;
    }

    std::string dir;
    service_check_settings settings;
    std::unique_ptr<client_config> config;
};

// Run by root, the check passes for a log folder and a CA file only root can use; the
// service's user cannot: checked as that user, both are problems.
TEST_F(ServiceCheck, PathsAreCheckedAsTheServicesUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    ASSERT_EQ(::mkdir((dir + "/logs").c_str(), 0700), 0);
    test_pki pki;
    writeFile(dir + "/ca.pem", readFile(pki.caFile()));
    ASSERT_EQ(::chmod((dir + "/ca.pem").c_str(), 0600), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    load("log_dir_path_linux=" + dir + "/logs/\n", "gate_tls=1\ngate_ca_file=" + dir + "/ca.pem\n");
    writeFile(settings.credentials, "u\np\n");
    ASSERT_EQ(::chmod(settings.credentials.c_str(), 0600), 0);

    const service_check::result asRoot = service_check::run(*config, settings);
    EXPECT_TRUE(asRoot.problems.empty()) << all(asRoot.problems);
    EXPECT_EQ(asRoot.checkedAs, "root");

    settings.user = "nobody";
    const service_check::result asService = service_check::run(*config, settings);
    EXPECT_EQ(asService.checkedAs, "nobody");
    EXPECT_TRUE(asService.asService);
    EXPECT_TRUE(has(asService.problems, "log_dir_path_linux: " + dir + "/logs: Permission denied"))
        << all(asService.problems);
    EXPECT_TRUE(has(asService.problems, "gate_ca_file: " + dir + "/ca.pem: Permission denied"))
        << all(asService.problems);

    // The unit's own log folder, not made yet: systemd makes it at the start.
    load("log_dir_path_linux=" + dir + "/logs/made-by-the-unit/\n");
    settings.logsDirectory = dir + "/logs/made-by-the-unit";
    const service_check::result beforeFirstStart = service_check::run(*config, settings);
    EXPECT_FALSE(has(beforeFirstStart.problems, "log_dir_path_linux"))
        << all(beforeFirstStart.problems);
    EXPECT_TRUE(has(beforeFirstStart.warnings, "does not exist yet"))
        << all(beforeFirstStart.warnings);
}

// As the service: a path under a hidden folder, and the credentials file missing or
// readable by others, are problems; the same file read as another configuration is
// not held to them.
TEST_F(ServiceCheck, HiddenFoldersAndTheCredentialsFile) {
    ASSERT_EQ(::mkdir((dir + "/home").c_str(), 0755), 0);
    writeFile(dir + "/home/ca.pem", "x");
    const struct {
        const char* name;
        int credentialsMode;  // -1: no file
        bool service;
        std::vector<std::string> problems;
    } cases[] = {
        {"no credentials file",
         -1,
         true,
         {"credentials: No such file or directory (the service reads the user name",
          "gate_ca_file: " + dir + "/home/ca.pem: under " + dir +
              "/home, which the service cannot see"}},
        {"credentials readable by others",
         0644,
         true,
         {"credentials: mode 0644, must be 0600 (it holds the password)"}},
        {"credentials for root alone", 0600, true, {}},
        {"not the service's configuration", -1, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(settings.credentials.c_str());
        if (c.credentialsMode >= 0) {
            writeFile(settings.credentials, "u\np\n");
            ASSERT_EQ(::chmod(settings.credentials.c_str(), static_cast<mode_t>(c.credentialsMode)),
                      0);
        }
        settings.serviceConfig = c.service ? dir + "/client.conf" : dir + "/other.conf";
        load("log_dir_path_linux=" + dir + "/logs/\n", "gate_ca_file=" + dir + "/home/ca.pem\n");
        const service_check::result r = service_check::run(*config, settings);
        EXPECT_EQ(r.asService, c.service);
        for (const std::string& p : c.problems)
            EXPECT_TRUE(has(r.problems, p)) << p << "\n" << all(r.problems);
        const bool hidden = has(r.problems, "which the service cannot see");
        EXPECT_EQ(hidden, c.service) << all(r.problems);
        if (c.problems.empty()) {
            EXPECT_FALSE(has(r.problems, "credentials")) << all(r.problems);
        }
    }
}

}  // namespace
