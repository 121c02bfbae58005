// What the real client in the foreground (`client -d`, as the unit runs it) puts in
// the journal: the test plays journald by naming a stream in JOURNAL_STREAM and reads
// the client's standard error, where each line starts with the priority journald
// takes. The priorities follow what happened, the log file keeps its severities.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "client_sandbox.h"
#include "client_stack_test.h"
#include "log_text.h"
#include "proxy_process.h"
#include "text_file.h"
#include "tunnel_traffic.h"
#include "wait_until.h"

namespace {

using namespace client_test;

class Journal : public ClientStackTest {
protected:
    void SetUp() override { ::setenv("JOURNAL_STREAM", "8:12345", 1); }
    void TearDown() override {
        ::unsetenv("JOURNAL_STREAM");
        ClientStackTest::TearDown();
    }
    // The journal's lines of one priority ("<3>" err, "<2>" crit...).
    std::vector<std::string> journalLines(const char* priority) const {
        std::vector<std::string> lines;
        for (const std::string& line : linesWith(clientErr(), "")) {
            if (line.rfind(priority, 0) == 0) lines.push_back(line);
        }
        return lines;
    }
    static std::string joined(const std::vector<std::string>& lines) {
        std::string text;
        for (const std::string& line : lines) text += line + "\n";
        return text;
    }
};

// One ordinary tunnel and systemd's SIGTERM: nothing at err or worse, yet the log
// file's Error lines of the tunnel's end, the stop and the closed port are all there,
// and the journal has them at info or debug.
TEST_F(Journal, OrdinaryTunnelAndStopWakeNobody) {
    build({});
    startClient();
    ASSERT_TRUE(freshTunnelWorks(32u << 10, 3));
    // The tunnel's end: its pair is gone.
    ASSERT_TRUE(waitUntil([&] { return countOf(box.workerLog(), "]:~local_relay_pair|") >= 1; }))
        << box.workerLog();

    ::kill(client, SIGTERM);
    EXPECT_EQ(ClientSandbox::waitExit(client, 20s), 0) << clientErr();
    client = -1;
    EXPECT_EQ(joined(journalLines("<3>")), "");
    EXPECT_EQ(joined(journalLines("<2>")), "");

    const std::string log = box.workerLog();
    for (const char* fileLine : {"[Error]", "]:received SIGTERM, exit.", "]:handleAccept|",
                                 "]:handle_proxy_read|", "]:OnDisconnected."}) {
        EXPECT_NE(log.find(fileLine), std::string::npos) << fileLine << "\n" << log;
    }
    const std::string err = clientErr();
    struct Said {
        const char* text;
        const char* priority;
    };
    for (const Said& s :
         {Said{"]:received SIGTERM, exit.", "<6>[Error]"}, Said{"]:OnDisconnected.", "<6>[Error]"},
          Said{"]:handle_proxy_read|", "<6>[Error]"}, Said{"]:handleAccept|", "<7>[Error]"}}) {
        const auto lines = linesWith(err, s.text);
        ASSERT_FALSE(lines.empty()) << s.text << "\n" << err;
        for (const std::string& line : lines) EXPECT_EQ(line.rfind(s.priority, 0), 0u) << line;
    }
}

// A refused login needs a person: its one line is the only err line.
TEST_F(Journal, RefusedLoginIsTheOnlyErrLine) {
    build({});
    client = box.spawn({"-d", "demo", "wrong-password"}, "", "fg.out", "fg.err");
    EXPECT_EQ(ClientSandbox::waitExit(client, 20s), 2) << clientErr();
    client = -1;
    const auto errLines = journalLines("<3>");
    ASSERT_EQ(errLines.size(), 1u) << clientErr();
    EXPECT_NE(errLines[0].find("]:login failed| user=demo| des="), std::string::npos)
        << errLines[0];
    EXPECT_EQ(joined(journalLines("<2>")), "");
    EXPECT_EQ(joined(journalLines("<4>")), "") << "nothing else went wrong";
}

// A proxy that refuses the password needs a person too, but the reconnects that meet
// it every second say so once: the journal keeps one err line and sums up the
// repeats at the end, while the log file has every attempt.
TEST_F(Journal, RepeatedProxyRefusalIsOneErrLineAndASummary) {
    build({});
    const std::string conf = readFile(box.dir + "/client.conf");
    startClient();
    proxy_process socks(proxy_process::microsocks, "demo", "proxy-secret");
    writeFile(box.dir + "/client.conf", conf + "gate_proxy=socks5://demo:wrong@127.0.0.1:" +
                                            std::to_string(socks.port()) + "\n");
    ::kill(client, SIGHUP);
    const std::string refusal = "proxy refused the user name or password";
    ASSERT_TRUE(waitUntil([&] { return countOf(box.workerLog(), refusal) >= 4; }, 30s))
        << box.workerLog();
    const auto during = linesWith(clientErr(), refusal);
    ASSERT_EQ(during.size(), 1u) << clientErr();
    EXPECT_EQ(during[0].rfind("<3>[Error][][common/rpc_connection.cpp:", 0), 0u) << during[0];
    EXPECT_EQ(during[0].find("proxy-secret"), std::string::npos);
    EXPECT_EQ(during[0].find(":wrong@"), std::string::npos);

    ::kill(client, SIGTERM);
    EXPECT_EQ(ClientSandbox::waitExit(client, 20s), 0) << clientErr();
    client = -1;
    const size_t attempts = countOf(box.workerLog(), refusal);
    const auto after = linesWith(clientErr(), refusal);
    ASSERT_EQ(after.size(), 2u) << clientErr();
    EXPECT_EQ(after[1],
              after[0] + " (" + std::to_string(attempts - 1) + " more times in the last minute)");
}

}  // namespace
