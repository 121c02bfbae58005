#include "journal_lines.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using loghelper::Error;
using loghelper::Fatal;
using loghelper::Warn;
typedef journal_lines::clock clock;

// What the journal's priority of a line is, by what it says.
TEST(JournalLines, PriorityFollowsMeaning) {
    struct Case {
        loghelper::Severity_Level level;
        const char* text;
        bool gateDownLong;
        journal_lines::Priority expected;
    };
    const Case cases[] = {
        // Needs a person.
        {Error, "[][client/client_mgr.cpp:234]:login failed| user=demo| des=bad|", false,
         journal_lines::err},
        {Error,
         "[][client/client_mgr.cpp:234]:login failed| user=demo| des=login failed, neterror.|",
         false, journal_lines::warning},
        {Error,
         "[][common/rpc_connection.cpp:160]:handleHandshake| peerip=::1| peerport=7| "
         "error=certificate verify failed: self-signed| msg=hand shake failed|",
         false, journal_lines::err},
        {Error,
         "[][common/rpc_connection.cpp:136]:handleConnect| peerip=g| peerport=7| proxy=socks5://"
         "u@p:1080| step=proxy| error=proxy refused the user name or password| msg=connect failed|",
         false, journal_lines::err},
        {Error,
         "[][c.cpp:1]:handleConnect| step=proxy| error=proxy answered 407 Proxy "
         "Authentication Required| msg=connect failed|",
         false, journal_lines::err},
        {Error,
         "[][client/config_reloader.cpp:34]:reload| file=/etc/client/client.conf| problems=1|",
         false, journal_lines::err},
        {Error, "[][c.cpp:1]:gate_tls| error=no such file| msg=TLS settings of the gate link|",
         false, journal_lines::err},
        {Error,
         "[][l.cpp:1]:handleAccept| listenport=80| err=24| msg=Too many open files| "
         "pause_ms=100|",
         false, journal_lines::err},
        {Error, "[][l.cpp:1]:startListen| listenport=80| user=demo| msg=bind failed|", false,
         journal_lines::err},
        {Fatal, "[][c.cpp:1]:anything|", false, journal_lines::crit},
        // Survived, but someone should know.
        {Error,
         "[G0-1][l.cpp:1]:relayFailed| isLocal=0| reason=reset| msg=relay connection failed|",
         false, journal_lines::warning},
        {Error, "[G0-1][l.cpp:1]:handleTimeout| isLocal=1| procstate=2| msg=close the connection|",
         false, journal_lines::warning},
        {Error, "[][c.cpp:1]:OnStartConnResp| nResult=5| msg=start conn failed.|", false,
         journal_lines::warning},
        {Warn, "[]:terminal| msg=standard output is not read, texts dropped|", false,
         journal_lines::warning},
        // The gate link: routine at first, a warning after a minute down.
        {Error, "[][c.cpp:1]:handleConnect| rc=111| error=Connection refused| msg=connect failed|",
         false, journal_lines::info},
        {Error, "[][c.cpp:1]:handleConnect| rc=111| error=Connection refused| msg=connect failed|",
         true, journal_lines::warning},
        {Error, "[][c.cpp:1]:handleTimeout| interval=90| msg=time out, reconnect.|", true,
         journal_lines::warning},
        {Error, "[][c.cpp:1]:handleReadCmdHeader| rc=2| error=End of file| msg=read error.|", false,
         journal_lines::info},
        // Normal ends, stops and cancellations.
        {Error, "[][client/client.cpp:504]:received SIGTERM, exit.", false, journal_lines::info},
        {Error, "[][common/RPCInvokerBase.h:252]:OnDisconnected.", true, journal_lines::info},
        {Error, "[][l.cpp:1]:handleAccept| listenport=80| err=125| msg=Operation canceled|", false,
         journal_lines::debug},
        {Error, "[G0-1][l.cpp:1]:handle_proxy_read| isLocal=1| ec=2| error=End of file|", false,
         journal_lines::info},
        // Labels are whole words.
        {Error, "[][c.cpp:1]:reloadable| x=1|", false, journal_lines::warning},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(journal_lines::priorityFor(c.level, c.text, c.gateDownLong), c.expected)
            << c.text << " gateDownLong=" << c.gateDownLong;
    }
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line;
    return text;
}

// Of the Info lines, the journal takes only the ones that need a person.
TEST(JournalLines, OnlyTheInfoLinesThatNeedAPersonAreTaken) {
    EXPECT_TRUE(journal_lines::takesInfo(
        "[]:OnLoginResp| des=bad password| msg=username or pwd is wrong, exit|"));
    EXPECT_EQ(journal_lines::priorityFor(
                  loghelper::Info,
                  "[]:OnLoginResp| des=bad password| msg=username or pwd is wrong, exit|", false),
              journal_lines::err);
    for (const char* text : {"[]:OnLoginResp| relayip=127.0.0.1| relayport=1| msg=ok|",
                             "[]:client start| serverip=10.0.0.1|", "[]:login failed| user=demo|",
                             "", "]:"}) {
        EXPECT_FALSE(journal_lines::takesInfo(text)) << text;
    }
}

// The same line again within the window is counted, and said once at the window's
// end; a failure that goes on is one summary a window; a different line is not held.
TEST(JournalLines, RepeatsAreSummarisedOncePerWindow) {
    const clock::time_point t0 = clock::now();
    journal_lines::settings s;
    s.repeatWindow = 60s;
    journal_lines journal(s, t0);
    const std::string refused = "[][c.cpp:9]:login failed| user=demo|";
    const std::string first = "<3>[Error]" + refused + "\n";
    EXPECT_EQ(joined(journal.take(Error, refused, false, t0)), first);
    for (int i = 1; i < 60; ++i) {
        EXPECT_EQ(joined(journal.take(Error, refused, false, t0 + std::chrono::seconds(i))), "");
    }
    EXPECT_EQ(joined(journal.take(Warn, "[]:other|", false, t0 + 59s)), "<4>[Warn ][]:other|\n");
    EXPECT_EQ(joined(journal.step(true, t0 + 59s)), "");
    const std::string summary59 = "<3>[Error]" + refused + " (59 more times in the last minute)\n";
    EXPECT_EQ(joined(journal.step(true, t0 + 60s)), summary59);
    // Still failing: the next summary a window later, none in between.
    for (int i = 61; i < 120; ++i) {
        EXPECT_EQ(joined(journal.take(Error, refused, false, t0 + std::chrono::seconds(i))), "");
    }
    EXPECT_EQ(joined(journal.take(Error, refused, false, t0 + 120s)),
              "<3>[Error]" + refused + " (59 more times in the last minute)\n");
    EXPECT_EQ(joined(journal.step(true, t0 + 179s)), "");
    EXPECT_EQ(joined(journal.step(true, t0 + 180s)),
              "<3>[Error]" + refused + " (1 more time in the last minute)\n");
    // A window without repeats lets the line go: said again in full next time.
    EXPECT_EQ(joined(journal.step(true, t0 + 240s)), "");
    EXPECT_EQ(joined(journal.take(Error, refused, false, t0 + 300s)), first);
    EXPECT_EQ(joined(journal.take(Error, refused, false, t0 + 301s)), "");
    EXPECT_EQ(joined(journal.finish()),
              "<3>[Error]" + refused + " (1 more time in the last minute)\n");
    // The stats line is never held back.
    EXPECT_EQ(joined(journal.take(loghelper::Info, "[]:stats| n=1|", true, t0 + 302s)),
              "<6>[Info ][]:stats| n=1|\n");
    EXPECT_EQ(joined(journal.take(loghelper::Info, "[]:stats| n=1|", true, t0 + 303s)),
              "<6>[Info ][]:stats| n=1|\n");
}

// The gate's failures are info while the gate has been unreachable for less than the
// grace, counted from the start or from the moment the link was last up.
TEST(JournalLines, GateUnreachableLongerThanTheGraceIsAWarning) {
    const clock::time_point t0 = clock::now();
    journal_lines::settings s;
    s.repeatWindow = 1s;
    s.gateGrace = 60s;
    journal_lines journal(s, t0);
    const std::string refused = "[][c.cpp:1]:handleConnect| rc=111| error=Connection refused|";
    EXPECT_EQ(joined(journal.take(Error, refused, false, t0 + 30s)), "<6>[Error]" + refused + "\n");
    EXPECT_EQ(joined(journal.take(Error, refused, false, t0 + 61s)), "<4>[Error]" + refused + "\n");
    journal.step(true, t0 + 62s);
    journal.step(false, t0 + 100s);
    EXPECT_EQ(joined(journal.take(Error, refused, false, t0 + 150s)),
              "<6>[Error]" + refused + "\n");
    EXPECT_EQ(joined(journal.take(Error, refused, false, t0 + 160s)),
              "<4>[Error]" + refused + "\n");
}

// Distinct lines past the bound go out as they come, never dropped.
TEST(JournalLines, LinesPastTheBoundAreWrittenNotDropped) {
    const clock::time_point t0 = clock::now();
    journal_lines::settings s;
    s.maxHeld = 2;
    journal_lines journal(s, t0);
    for (int round = 0; round < 2; ++round) {
        for (const char* text : {"[]:a|", "[]:b|"}) {
            EXPECT_EQ(joined(journal.take(Warn, text, false, t0)),
                      round == 0 ? "<4>[Warn ]" + std::string(text) + "\n" : "");
        }
        EXPECT_EQ(joined(journal.take(Warn, "[]:c|", false, t0)), "<4>[Warn ][]:c|\n");
    }
}

// The README's table of priorities names every label and text the code's table does.
TEST(JournalLines, ReadmeTableNamesEveryRule) {
    std::ifstream in(std::string(CLIENT_SOURCE_DIR) + "/README.md");
    std::stringstream whole;
    whole << in.rdbuf();
    const std::string readme = whole.str();
    const std::size_t start =
        readme.find("| Log line (label, and what it holds) | Journal priority |");
    ASSERT_NE(start, std::string::npos);
    const std::string table = readme.substr(start, readme.find("\n\n", start) - start);
    for (const std::string& named : journal_lines::namedInTable()) {
        EXPECT_NE(table.find(named), std::string::npos) << named;
    }
}

}  // namespace
