#include "client_config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "test_pki.h"
#include "process/util.h"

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
    EXPECT_EQ(plain.relay_early_dial, 0);

    client_config cfg;
    ASSERT_TRUE(load("[default]\na=1\n[server]\n"
                     "gate_tls=1\ngate_ca_file=/etc/ca.pem\ngate_server_name=gate.example\n"
                     "relay_tls=1\nrelay_cert_file=/etc/c.pem\nrelay_key_file=/etc/k.pem\n"
                     "listen_ip=127.0.0.1\nmetrics_listen=127.0.0.1:9464\nrelay_splice=0\n"
                     "relay_early_dial=1\n",
                     cfg));
    for (const std::string& w : cfg.warnings) {
        EXPECT_EQ(w.find("relay_early_dial"), std::string::npos) << w;
    }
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
    EXPECT_EQ(cfg.relay_early_dial, 1);
}

// What the load does not understand keeps its default and is named once, with its
// line: numbers that do not read as numbers, unknown keys (their values never
// repeated) and sections, keys outside any section. Every setting the client reads
// is known.
TEST_F(ClientConfigTest, NotUnderstoodKeysAreNamedWithTheirLine) {
    client_config cfg;
    ASSERT_TRUE(load("stray=1\n"                        // 1
                     "[default]\n"                      // 2
                     "log_level=3 ; Info\n"             // 3
                     "log_levle=4\n"                    // 4
                     "[server]\n"                       // 5
                     "gatesvrip=127.0.0.1\n"            // 6
                     "gatesvrport=abc\n"                // 7
                     "# a comment\n"                    // 8
                     "GateSvrPort=9000\n"               // 9
                     "gate_password=hunter2\n"          // 10
                     "relay_splice=99999999999\n"       // 11
                     "gate_tls=0\ngate_ca_file=\ngate_server_name=\ngate_cert_file=\n"
                     "gate_key_file=\nrelay_tls=0\nrelay_ca_file=\nrelay_server_name=\n"
                     "relay_cert_file=\nrelay_key_file=\nlisten_ip=\nmetrics_listen=\n"
                     "local_relayip=\n"
                     "[servr]\n"                        // 25
                     "gatesvrport=1\n",
                     cfg));
    EXPECT_EQ(cfg.gatesvrport, 7777);
    EXPECT_EQ(cfg.log_level, 0);
    EXPECT_EQ(cfg.relay_splice, 1);
    const std::string at = path + ":";
    const std::vector<std::string> expected = {
        at + "3: log_level: \"3 ; Info\" is not a whole number (comments go on lines of their "
             "own); the default 0 is used",
        at + "7: gatesvrport: \"abc\" is not a whole number (comments go on lines of their own); "
             "the default 7777 is used",
        at + "11: relay_splice: \"99999999999\" is not a switch (1/0, yes/no, true/false, "
             "on/off; comments go on lines of their own); the default 1 is used",
        at + "1: stray: key outside any section, ignored",
        at + "4: log_levle: unknown key in [default], ignored",
        at + "9: GateSvrPort: unknown key in [server], ignored",
        at + "10: gate_password: unknown key in [server], ignored",
        at + "25: [servr]: unknown section, ignored",
    };
    EXPECT_EQ(cfg.warnings, expected);

    client_config clean;
    ASSERT_TRUE(load(std::string("[default]\nlog_level=3\nnodelay_flag=1\n") + kServer, clean));
    EXPECT_TRUE(clean.warnings.empty());
}

// Switches read as words in any case. A TLS switch that does not read, a TLS file
// given while its link's TLS is off, and a bind or metrics address that does not
// parse are errors, each with its line: the client must not start with them. Other
// settings that do not read keep their warning and default.
TEST_F(ClientConfigTest, SwitchesAndSettingsThatMustNotFallBack) {
    for (const char* on : {"1", "yes", "YES", "True", "on", " On "}) {
        client_config cfg;
        ASSERT_TRUE(load(std::string("[default]\nlog_level=3\n[server]\ngate_tls=") + on +
                             "\nrelay_tls=" + on + "\nrelay_splice=" + on + "\n",
                         cfg));
        EXPECT_TRUE(cfg.gate_tls.enabled && cfg.relay_tls.enabled) << on;
        EXPECT_EQ(cfg.relay_splice, 1) << on;
        EXPECT_TRUE(cfg.errors.empty() && cfg.warnings.empty()) << on;
    }
    for (const char* off : {"0", "no", "FALSE", "off"}) {
        client_config cfg;
        ASSERT_TRUE(load(std::string("[default]\nlog_level=3\n[server]\ngate_tls=") + off +
                             "\nrelay_tls=" + off + "\nrelay_splice=" + off + "\n",
                         cfg));
        EXPECT_FALSE(cfg.gate_tls.enabled || cfg.relay_tls.enabled) << off;
        EXPECT_EQ(cfg.relay_splice, 0) << off;
        EXPECT_TRUE(cfg.errors.empty() && cfg.warnings.empty()) << off;
    }

    const std::string notSwitch =
        "\" is not a switch (1/0, yes/no, true/false, on/off; comments go on lines of their "
        "own)";
    const std::string caOff =
        "gate_ca_file: given while gate_tls is off (set gate_tls=1 for TLS, or leave the file "
        "out)";
    struct Case {
        const char* name;
        std::string server;  // from line 4 on
        std::vector<std::string> errors;  // each after "<path>:"
    };
    const std::vector<Case> cases = {
        {"a word that is no switch", "gate_tls=maybe\n", {"4: gate_tls: \"maybe" + notSwitch}},
        {"a number that is no switch", "relay_tls=2\n", {"4: relay_tls: \"2" + notSwitch}},
        {"a comment after the switch", "gate_tls=1 ; on\n", {"4: gate_tls: \"1 ; on" + notSwitch}},
        {"an empty switch", "gate_tls=\n", {"4: gate_tls: \"" + notSwitch}},
        {"a CA file without the switch", "gate_ca_file=/etc/ca.pem\n", {"4: " + caOff}},
        {"a client certificate with the switch off",
         "relay_tls=no\nrelay_cert_file=/c.pem\nrelay_key_file=/k.pem\n",
         {"5: relay_cert_file: given while relay_tls is off (set relay_tls=1 for TLS, or leave "
          "the file out)",
          "6: relay_key_file: given while relay_tls is off (set relay_tls=1 for TLS, or leave the "
          "file out)"}},
        {"a switch that does not read is named once", "gate_tls=yess\ngate_ca_file=/etc/ca.pem\n",
         {"4: gate_tls: \"yess" + notSwitch}},
        {"empty files with the switch off", "gate_tls=0\ngate_ca_file=\ngate_cert_file=\n", {}},
        {"bind address by name", "listen_ip=localhost\n",
         {"4: listen_ip: \"localhost\" is not an IPv4 or IPv6 address"}},
        {"metrics address without brackets", "metrics_listen=::1:9464\n",
         {"4: metrics_listen: \"::1:9464\" is not address:port (for example 127.0.0.1:9464 or "
          "[::1]:9464)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        client_config cfg;
        ASSERT_TRUE(load("[default]\nlog_level=3\n[server]\n" + c.server, cfg));
        std::vector<std::string> expected;
        for (const std::string& e : c.errors) expected.push_back(path + ":" + e);
        EXPECT_EQ(cfg.errors, expected);
        EXPECT_TRUE(cfg.warnings.empty());
        EXPECT_FALSE(cfg.gate_tls.enabled || cfg.relay_tls.enabled);
    }

    // Not a security setting: the warning and the default, as ever (a log level out of
    // range leaves the threshold at Info).
    client_config cfg;
    ASSERT_TRUE(load("[default]\nlog_level=9\n[server]\nrelay_splice=-1\ngatesvrport=80x\n", cfg));
    EXPECT_TRUE(cfg.errors.empty());
    EXPECT_EQ(cfg.relay_splice, 1);
    EXPECT_EQ(cfg.warnings,
              (std::vector<std::string>{
                  path + ":5: gatesvrport: \"80x\" is not a whole number (comments go on lines of "
                         "their own); the default 7777 is used",
                  path + ":4: relay_splice: \"-1" + notSwitch + "; the default 1 is used",
                  path + ":2: log_level: 9 is not a log level (0 to 4); Info is used"}));
}

// The configuration check's own rules, beyond the load: one problem per line, each
// naming its key and line; a sound file has none.
TEST_F(ClientConfigTest, CheckNamesEveryProblem) {
    const std::string readable = (dir / "ca.pem").string();
    std::ofstream(readable) << "x";
    const std::string empty = (dir / "empty.pem").string();
    std::ofstream(empty).flush();
    test_pki pki;
    const test_pki::issued server = pki.issueServer();
    test_pki::request me;
    me.commonName = "client";
    me.client = true;
    const test_pki::issued mine = pki.issue(me);
    const std::string base = "[default]\npid_path=" + dir.string() + "\nlog_dir_path_linux=" +
                             dir.string() + "/logs/\n[server]\n";
    struct Case {
        const char* name;
        std::string server;
        std::string problem;  // empty: none; else the text after "<path>:"
    };
    const std::vector<Case> cases = {
        {"sound", "gatesvrip=::1\ngatesvrport=7777\ngate_tls=1\ngate_ca_file=" + pki.caFile() +
                      "\nrelay_tls=on\nrelay_cert_file=" + mine.cert + "\nrelay_key_file=" +
                      mine.key + "\nlisten_ip=127.0.0.1\nmetrics_listen=[::1]:9464\nrelay_splice=0\n",
         ""},
        // Readable, but not what the link can load: found by loading it as the link will.
        {"empty CA file", "gatesvrip=10.0.0.1\ngate_tls=1\ngate_ca_file=" + empty + "\n",
         "7: gate_ca_file: " + empty + ": cannot be used: no certificate or crl found"},
        {"a key where the CA belongs", "gatesvrip=10.0.0.1\nrelay_tls=1\nrelay_ca_file=" +
                                           mine.key + "\n",
         "7: relay_ca_file: " + mine.key + ": cannot be used: no certificate or crl found"},
        {"key of another certificate", "gatesvrip=10.0.0.1\nrelay_tls=1\nrelay_ca_file=" +
                                           pki.caFile() + "\nrelay_cert_file=" + mine.cert +
                                           "\nrelay_key_file=" + server.key + "\n",
         "9: relay_key_file: " + server.key + ": cannot be used: key values mismatch"},
        {"certificate and key swapped", "gatesvrip=10.0.0.1\ngate_tls=1\ngate_cert_file=" +
                                            mine.key + "\ngate_key_file=" + mine.cert + "\n",
         "7: gate_cert_file: " + mine.key + ": cannot be used: no start line"},
        {"no gate", "gatesvrport=7777\n",
         " gatesvrip: no gate address: set gatesvrip to the gate's host name or IP address"},
        {"gate by name, through proxies",
         "gatesvrip=gate.example\ngate_proxy=http://u:p@proxy.example:3128\n"
         "relay_proxy=socks5h://[::1]:1080\n",
         ""},
        {"neither name nor address", "gatesvrip=10.1.2\n",
         "5: gatesvrip: \"10.1.2\" is not a host name or an IPv4 or IPv6 address"},
        // The text is not repeated: it may hold the password.
        {"proxy without a port", "gatesvrip=10.0.0.1\ngate_proxy=http://u:secretpw@proxy\n",
         "6: gate_proxy: proxy address needs host:port"},
        {"proxy scheme", "gatesvrip=10.0.0.1\nrelay_proxy=https://proxy:443\n",
         "6: relay_proxy: unknown proxy scheme \"https\" (http, socks5 or socks5h)"},
        {"port out of range", "gatesvrip=10.0.0.1\ngatesvrport=70000\n",
         "6: gatesvrport: 70000 is not a port (1 to 65535)"},
        {"tls switch", "gatesvrip=10.0.0.1\nrelay_tls=2\n",
         "6: relay_tls: \"2\" is not a switch (1/0, yes/no, true/false, on/off; comments go on "
         "lines of their own)"},
        {"missing CA file", "gatesvrip=10.0.0.1\ngate_tls=1\ngate_ca_file=/no/such.pem\n",
         "7: gate_ca_file: /no/such.pem: No such file or directory"},
        {"a folder is no key file", "gatesvrip=10.0.0.1\nrelay_tls=1\nrelay_cert_file=" +
                                        readable + "\nrelay_key_file=" + dir.string() + "\n",
         "8: relay_key_file: " + dir.string() + ": not a regular file"},
        {"cert without key", "gatesvrip=10.0.0.1\ngate_tls=1\ngate_cert_file=" + readable + "\n",
         "7: gate_cert_file: given without gate_key_file (a client certificate needs both)"},
        {"bind address", "gatesvrip=10.0.0.1\nlisten_ip=localhost\n",
         "6: listen_ip: \"localhost\" is not an IPv4 or IPv6 address"},
        {"metrics without port", "gatesvrip=10.0.0.1\nmetrics_listen=127.0.0.1\n",
         "6: metrics_listen: \"127.0.0.1\" is not address:port (for example 127.0.0.1:9464 or "
         "[::1]:9464)"},
        {"metrics IPv6 without brackets", "gatesvrip=10.0.0.1\nmetrics_listen=::1:9464\n",
         "6: metrics_listen: \"::1:9464\" is not address:port (for example 127.0.0.1:9464 or "
         "[::1]:9464)"},
        {"TLS file with TLS off", "gatesvrip=10.0.0.1\nrelay_ca_file=" + readable + "\n",
         "6: relay_ca_file: given while relay_tls is off (set relay_tls=1 for TLS, or leave the "
         "file out)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        client_config cfg;
        ASSERT_TRUE(load(base + c.server, cfg));
        const std::vector<std::string> problems = cfg.check();
        if (c.problem.empty()) {
            EXPECT_TRUE(problems.empty()) << problems.front();
        } else {
            EXPECT_EQ(problems, std::vector<std::string>{path + ":" + c.problem});
        }
    }

    // Folders: a pid folder another user may change, a log folder under a file.
    boost::filesystem::create_directories(dir / "pid_client");
    boost::filesystem::permissions(dir / "pid_client", boost::filesystem::perms(0777));
    std::ofstream((dir / "blocker").string()) << "x";
    client_config cfg;
    ASSERT_TRUE(load("[default]\npid_path=" + dir.string() + "\nlog_dir_path_linux=" +
                         dir.string() + "/blocker/logs/\n[server]\ngatesvrip=10.0.0.1\n",
                     cfg));
    EXPECT_EQ(cfg.check(),
              (std::vector<std::string>{
                  path + ":2: pid_path: " + dir.string() + "/pid_client: writable by other users",
                  path + ":3: log_dir_path_linux: " + dir.string() + "/blocker/logs: Not a directory"}));
}

TEST_F(ClientConfigTest, EffectiveSettingsFillInTheDefaults) {
    client_config cfg;
    ASSERT_TRUE(load("[default]\npid_path=/run/c\n[server]\ngatesvrip=10.0.0.1\nrelay_tls=1\n", cfg));
    const std::string text = cfg.effectiveSettings();
    for (const char* line :
         {"[default]\n", "\npid_path=/run/c\n", "\nnodelay_flag=1\n", "\n[server]\n",
          "\ngatesvrip=10.0.0.1\n", "\ngatesvrport=7777\n", "\ngate_tls=0\n", "\nrelay_tls=1\n",
          "\nlisten_ip=\n", "\nrelay_splice=1\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    }
    // Proxies are listed empty when not given, and never with their password.
    EXPECT_NE(text.find("\ngate_proxy=\nrelay_proxy=\n"), std::string::npos) << text;
    client_config proxied;
    ASSERT_TRUE(load("[default]\npid_path=/run/c\n[server]\ngatesvrip=gate.example\n"
                     "gate_proxy=socks5://u:secretpw@h:1080\n",
                     proxied));
    EXPECT_NE(proxied.effectiveSettings().find("\ngate_proxy=socks5://u:***@h:1080\n"),
              std::string::npos);
    EXPECT_EQ(proxied.effectiveSettings().find("secretpw"), std::string::npos);
}

// A proxy password in a file every user can read is named, by key and line, with
// the way out; group read (the package's 0640 root:_client) and a proxy without a
// password are fine. The password itself is never repeated.
TEST_F(ClientConfigTest, ExposedSecretsNameTheKeyWhileOthersCanRead) {
    const std::string base = "[default]\npid_path=/run/c\n[server]\ngatesvrip=10.0.0.1\n";
    const std::string both = "gate_proxy=http://alice:Pw-gate@proxy:3128\n"
                             "relay_proxy=socks5://bob:Pw-relay@proxy:1080\n";
    const std::string reason =
        ": holds a proxy password, and the file is readable by every user (mode ";
    const struct {
        const char* name;
        std::string server;
        unsigned mode;
        std::vector<std::string> expected;
    } cases[] = {
        {"both, world-readable", both, 0644,
         {path + ":5: gate_proxy" + reason + "0644): chmod o-r " + path,
          path + ":6: relay_proxy" + reason + "0644): chmod o-r " + path}},
        {"world-readable only", both, 0604,
         {path + ":5: gate_proxy" + reason + "0604): chmod o-r " + path,
          path + ":6: relay_proxy" + reason + "0604): chmod o-r " + path}},
        {"group-readable", both, 0640, {}},
        {"private", both, 0600, {}},
        {"user without password", "gate_proxy=http://alice@proxy:3128\n", 0644, {}},
        {"no credentials", "relay_proxy=socks5h://proxy:1080\n", 0644, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        client_config cfg;
        ASSERT_TRUE(load(base + c.server, cfg));
        boost::filesystem::permissions(path, boost::filesystem::perms(c.mode));
        const std::vector<std::string> exposed = cfg.exposedSecrets();
        EXPECT_EQ(exposed, c.expected);
        for (const std::string& line : exposed) EXPECT_EQ(line.find("Pw-"), std::string::npos);
    }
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
