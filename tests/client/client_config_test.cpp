#include "client_config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <boost/filesystem.hpp>

#include "util.h"

namespace {

class ClientConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = boost::filesystem::temp_directory_path() /
              boost::filesystem::unique_path("client-config-%%%%%%%%");
        boost::filesystem::create_directories(dir);
        path = (dir / "client.conf").string();
    }
    void TearDown() override { boost::filesystem::remove_all(dir); }

    bool load(const std::string& text, client_config& cfg) {
        std::ofstream(path) << text;
        return cfg.initConfig(path);
    }

    boost::filesystem::path dir;
    std::string path;
};

const char* const kServer = "[server]\ngatesvrip=10.0.0.1\n";

TEST_F(ClientConfigTest, LoadOrRefuse) {
    struct Case {
        const char* name;
        std::string text;
        bool loads;
    };
    const Case cases[] = {
        {"complete", std::string("[default]\nlog_file_name=c\n") + kServer, true},
        {"default holds only comments", std::string("[default]\n; nothing\n# here\n") + kServer,
         false},
        {"no server section", "[default]\nlog_file_name=c\n", false},
        {"empty server section", "[default]\nlog_file_name=c\n[server]\n", false},
        {"duplicate key", "[default]\na=1\n[server]\ngatesvrip=1\ngatesvrip=2\n", false},
        {"duplicate section", std::string("[default]\na=1\n[default]\nb=2\n") + kServer, false},
        {"bracket without close", std::string("[default\na=1\n") + kServer, false},
        {"line without =", std::string("[default]\na\n") + kServer, false},
        {"line starting with =", std::string("[default]\n=a\n") + kServer, false},
        {"comment after section bracket", std::string("[default] ; main\na=1\n") + kServer,
         true},
        {"keys before the first section are ignored",
         std::string("stray=1\n[default]\na=1\n") + kServer, true},
    };
    for (const auto& c : cases) {
        client_config cfg;
        EXPECT_EQ(load(c.text, cfg), c.loads) << c.name;
    }
}

TEST_F(ClientConfigTest, MissingFileOrDirectoryFails) {
    client_config cfg;
    EXPECT_FALSE(cfg.initConfig((dir / "absent.conf").string()));
    EXPECT_FALSE(cfg.initConfig(dir.string()));
    EXPECT_FALSE(cfg.last_error.empty());
}

TEST_F(ClientConfigTest, PortIsParsedStrictly) {
    const std::pair<const char*, int> cases[] = {
        {" 8000 ", 8000}, {"8000", 8000}, {"+8000", 8000}, {"-1", -1},
        {"8000x", 7777},  {"0x1f40", 7777}, {"", 7777},     {"99999999999", 7777},
        {"80 00", 7777},
    };
    for (const auto& c : cases) {
        client_config cfg;
        ASSERT_TRUE(load(std::string("[default]\na=1\n[server]\ngatesvrport=") + c.first + "\n",
                         cfg))
            << c.first;
        EXPECT_EQ(cfg.gatesvrport, c.second) << "gatesvrport=" << c.first;
    }
}

TEST_F(ClientConfigTest, ValuesAndDefaults) {
    client_config cfg;
    ASSERT_TRUE(load("[default]\n"
                     "log_dir_path_linux = /var/log/tunnel\n"
                     "log_file_name=client\n"
                     "log_level=4\n"
                     "[server]\n"
                     "GateSvrPort=9000\n"
                     "gatesvrip = 127.0.0.1 \n"
                     "local_relayip=\"quoted\"\n",
                     cfg));
    EXPECT_EQ(cfg.log_dir_path_linux, L"/var/log/tunnel");
    EXPECT_EQ(cfg.log_file_name, L"client");
    EXPECT_EQ(cfg.log_level, 4);
    EXPECT_EQ(cfg.nodelay_flag, 1);
    EXPECT_EQ(cfg.gatesvrport, 7777);  // keys are case-sensitive
    EXPECT_EQ(cfg.gatesvrip, "127.0.0.1");
    EXPECT_EQ(cfg.local_relayip, "\"quoted\"");  // quotes are kept
    // Missing and empty pid_path both mean the executable's directory.
    EXPECT_EQ(cfg.pid_path, util::getExeDirpath());
    client_config empty_pid;
    ASSERT_TRUE(load(std::string("[default]\npid_path=\n") + kServer, empty_pid));
    EXPECT_EQ(empty_pid.pid_path, util::getExeDirpath());
}

TEST_F(ClientConfigTest, OptionalSettingsAreOffUnlessGiven) {
    client_config plain;
    ASSERT_TRUE(load(std::string("[default]\na=1\n") + kServer, plain));
    EXPECT_FALSE(plain.gate_tls.enabled);
    EXPECT_FALSE(plain.relay_tls.enabled);
    EXPECT_TRUE(plain.listen_ip.empty());
    EXPECT_TRUE(plain.metrics_listen.empty());
    EXPECT_EQ(plain.relay_splice, 1);

    client_config cfg;
    ASSERT_TRUE(load("[default]\na=1\n[server]\n"
                     "gate_tls=1\ngate_ca_file=/etc/ca.pem\ngate_server_name=gate.example\n"
                     "relay_tls=1\nrelay_cert_file=/etc/c.pem\nrelay_key_file=/etc/k.pem\n"
                     "listen_ip=127.0.0.1\nmetrics_listen=127.0.0.1:9464\nrelay_splice=0\n",
                     cfg));
    EXPECT_TRUE(cfg.gate_tls.enabled);
    EXPECT_EQ(cfg.gate_tls.ca_file, "/etc/ca.pem");
    EXPECT_EQ(cfg.gate_tls.server_name, "gate.example");
    EXPECT_TRUE(cfg.gate_tls.cert_file.empty());
    EXPECT_TRUE(cfg.relay_tls.enabled);
    EXPECT_TRUE(cfg.relay_tls.ca_file.empty());
    EXPECT_EQ(cfg.relay_tls.cert_file, "/etc/c.pem");
    EXPECT_EQ(cfg.relay_tls.key_file, "/etc/k.pem");
    EXPECT_EQ(cfg.listen_ip, "127.0.0.1");
    EXPECT_EQ(cfg.metrics_listen, "127.0.0.1:9464");
    EXPECT_EQ(cfg.relay_splice, 0);
}

TEST_F(ClientConfigTest, InvalidUtf8IsDropped) {
    client_config cfg;
    ASSERT_TRUE(load(std::string("[default]\nlog_file_name=a\xff\xfe" "b\n") + kServer, cfg));
    EXPECT_EQ(cfg.log_file_name, L"ab");
}

TEST(Util, ExeDirpathAndFileTest) {
    const std::string dir = util::getExeDirpath();
    ASSERT_FALSE(dir.empty());
    EXPECT_NE(dir.back(), '/');
    EXPECT_TRUE(util::IsFileExistent(dir + "/client_config_test"));
    EXPECT_FALSE(util::IsFileExistent(dir));
    EXPECT_FALSE(util::IsFileExistent(dir + "/no-such-file"));
}

}  // namespace
