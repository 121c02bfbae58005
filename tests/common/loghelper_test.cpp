#include "loghelper.h"
#include "wait_until.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <thread>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include <fcntl.h>
#include <unistd.h>

namespace fs = boost::filesystem;

namespace {

std::string readAll(const fs::path& p) {
    std::ifstream in(p.string());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<fs::path> filesIn(const fs::path& dir) {
    std::vector<fs::path> out;
    if (!fs::exists(dir)) return out;
    for (auto& e : fs::directory_iterator(dir)) {
        if (fs::is_regular_file(e.path())) out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

class LogHelperTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / fs::unique_path("loghelper-%%%%%%%%");
        fs::create_directories(dir);
    }
    void TearDown() override {
        loghelper::shutdown();
        fs::remove_all(dir);
    }
    // Directory with a trailing "/", as users are told to configure it.
    std::wstring logDir() const { return (dir / "logs").wstring() + L"/"; }
    fs::path logFolder() const { return dir / "logs"; }
    std::string logText() {
        std::string all;
        for (auto& p : filesIn(logFolder())) all += readAll(p);
        return all;
    }

    fs::path dir;
};

std::atomic<int> g_evaluations{0};
int countedValue() { return ++g_evaluations; }

TEST_F(LogHelperTest, SeverityFilterAndBodyNotEvaluated) {
    loghelper::init(logDir(), L"client", loghelper::Info);
    g_evaluations = 0;
    LOG_STMT(Debug, "") << "debug body " << countedValue();
    EXPECT_EQ(g_evaluations, 0) << "a filtered Debug body must not be evaluated";
    LOG_STMT(Info, "") << "info body " << countedValue();
    LOG_STMT(Warn, "") << "warn body";
    LOG_STMT(Error, "") << "error body";
    LOG_STMT(Fatal, "") << "fatal body";
    EXPECT_EQ(g_evaluations, 1);

    const std::string text = logText();
    EXPECT_EQ(text.find("debug body"), std::string::npos);
    EXPECT_NE(text.find("[Info ]["), std::string::npos);
    EXPECT_NE(text.find("[Warn ]["), std::string::npos);
    EXPECT_NE(text.find("[Error]["), std::string::npos);
    EXPECT_NE(text.find("[Fatal]["), std::string::npos);

    // A reload's threshold holds for the records that follow, both ways.
    loghelper::setThreshold(loghelper::Debug);
    LOG_STMT(Debug, "") << "debug now " << countedValue();
    EXPECT_EQ(g_evaluations, 2);
    loghelper::setThreshold(loghelper::Info);
    LOG_STMT(Debug, "") << "debug again " << countedValue();
    EXPECT_EQ(g_evaluations, 2);
    // Without a sink nothing is written, so nothing is evaluated either.
    loghelper::shutdown();
    LOG_STMT(Error, "") << "no sink " << countedValue();
    EXPECT_EQ(g_evaluations, 2);
    const std::string after = logText();
    EXPECT_NE(after.find("]:debug now 2\n"), std::string::npos) << after;
    EXPECT_EQ(after.find("debug again"), std::string::npos);
    EXPECT_EQ(after.find("no sink"), std::string::npos);
}

TEST_F(LogHelperTest, LineFormatAndPrefixForms) {
    loghelper::init(logDir(), L"client", loghelper::Debug);
    LOG_STMT(Info, "") << "client start|" << loghelper::kv("serverip", "10.0.0.1")
                       << loghelper::kv("serverport", 7777);
    LOG_STMT(Info, "abc") << "keyed|" << loghelper::kv("flag", true);
    const int errorLine = __LINE__ + 1;
    LOG_STMT(Error, "") << "failed|" << loghelper::kv("msg", "x");
    LOG_STMT(Info, "") << "ends in newline\n";
    LOG_STMT(Info, "") << "last";

    const std::string text = logText();
    const std::regex info(
        R"(\[Info \]\[\d\d:\d\d:\d\d\.\d{6}\]\[0x[0-9a-f]+\]\[\]:client start\| serverip=10\.0\.0\.1\| serverport=7777\|\n)");
    EXPECT_TRUE(std::regex_search(text, info)) << text;
    EXPECT_NE(text.find("][abc]:keyed| flag=1|\n"), std::string::npos) << text;
    const std::string errorPrefix = "][][tests/common/loghelper_test.cpp:" +
                                    std::to_string(errorLine) + "]:failed| msg=x|\n";
    EXPECT_NE(text.find(errorPrefix), std::string::npos) << text;
    EXPECT_NE(text.find("]:ends in newline\n["), std::string::npos) << "no second line feed";
}

// Splits a log text into its lines, each without its line feed.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// One line taken apart: "[severity][HH:MM:SS.micro][thread id]" and what follows.
struct ParsedLine {
    std::string severity, time, thread, rest;
};
bool parseLine(const std::string& line, ParsedLine& out) {
    static const std::regex shape(
        R"(\[(Fatal|Error|Warn |Info |Debug)\]\[((?:[01]\d|2[0-3]):[0-5]\d:[0-5]\d\.\d{6})\]\[(0x[0-9a-f]{16})\](.*))");
    std::smatch m;
    if (!std::regex_match(line, m, shape)) return false;
    out = ParsedLine{m[1], m[2], m[3], m[4]};
    return true;
}

// The whole line of each kind of statement, byte for byte after the time stamp and
// the thread id: the severity column, both prefix forms, escaped keys and values,
// booleans (plain ones as words, fields as digits), and stream state that a body
// changes (std::hex) not leaking into the next record.
TEST_F(LogHelperTest, LinesKeepTheirExactLayout) {
    loghelper::init(logDir(), L"client", loghelper::Debug);
    LOG_STMT(Fatal, "") << "fatal|";
    const int errorLine = __LINE__ + 1;
    LOG_STMT(Error, "000f5f3a1b2c001-00000") << "handle_proxy_read|" << loghelper::kv("rc", 2);
    LOG_STMT(Warn, "") << "warn|" << loghelper::kv("n", -5) << loghelper::kv("masked", loghelper::masked);
    LOG_STMT(Info, "k\x01\x1f]\n") << "keyed|" << loghelper::kv("ok", true)
                                    << loghelper::kv("s", std::string("a\nb"));
    LOG_STMT(Debug, "") << "debug| " << true << ' ' << 1.5 << ' ' << std::hex << 255;
    LOG_STMT(Info, "") << 255 << ' ' << 'c' << ' ' << 42u << ' ' << std::string() << "end";
    LOG_STMT(Info, "") << "received SIGINT, exit.";

    struct Expected {
        const char* severity;
        std::string rest;
    };
    const std::vector<Expected> expected = {
        {"Fatal", "[]:fatal|"},
        {"Error", "[000f5f3a1b2c001-00000][tests/common/loghelper_test.cpp:" +
                      std::to_string(errorLine) + "]:handle_proxy_read| rc=2|"},
        {"Warn ", "[]:warn| n=-5| masked=***|"},
        {"Info ", "[k\\x01\\x1f]\\x0a]:keyed| ok=1| s=a\\x0ab|"},
        {"Debug", "[]:debug| true 1.5 ff"},
        {"Info ", "[]:255 c 42 end"},
        {"Info ", "[]:received SIGINT, exit."},
    };
    const std::string text = logText();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    const auto lines = linesOf(text);
    ASSERT_EQ(lines.size(), expected.size()) << text;
    std::string thread;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        ParsedLine parsed;
        ASSERT_TRUE(parseLine(lines[i], parsed));
        EXPECT_EQ(parsed.severity, expected[i].severity);
        EXPECT_EQ(parsed.rest, expected[i].rest);
        if (thread.empty()) thread = parsed.thread;
        EXPECT_EQ(parsed.thread, thread) << "one thread, one id";
    }
}

std::string loggedInside(const std::string& value) {
    LOG_STMT(Warn, "inner") << "inner|" << loghelper::kv("v", value);
    return value;
}
std::string throwing() { throw std::runtime_error("no value"); }

// A body that logs while it is being written, and one that throws: each record
// stays a whole line of its own, and the thrown one leaves nothing behind.
TEST_F(LogHelperTest, BodiesThatLogOrThrow) {
    loghelper::init(logDir(), L"client", loghelper::Info);
    LOG_STMT(Info, "outer") << "outer|" << loghelper::kv("a", loggedInside("x"))
                            << loghelper::kv("b", 2);
    EXPECT_THROW(LOG_STMT(Info, "") << "half|" << throwing(), std::runtime_error);
    LOG_STMT(Info, "") << "after|";

    const auto lines = linesOf(logText());
    const std::vector<std::string> expected = {"[inner]:inner| v=x|", "[outer]:outer| a=x| b=2|",
                                               "[]:after|"};
    ASSERT_EQ(lines.size(), expected.size()) << logText();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        ParsedLine parsed;
        ASSERT_TRUE(parseLine(lines[i], parsed)) << lines[i];
        EXPECT_EQ(parsed.rest, expected[i]);
    }
}

// The process's time zone for the life of the object (POSIX rules, no tz database).
class TimeZone {
public:
    explicit TimeZone(const std::string& rule) {
        const char* old = std::getenv("TZ");
        hadOld = old != nullptr;
        if (hadOld) saved = old;
        ::setenv("TZ", rule.c_str(), 1);
        ::tzset();
    }
    ~TimeZone() {
        if (hadOld) {
            ::setenv("TZ", saved.c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    bool hadOld = false;
    std::string saved;
};

// A zone whose local time is `ahead` seconds before the next local midnight, now.
std::string zoneBeforeMidnight(double ahead) {
    timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    const double intoDay = static_cast<double>(now.tv_sec % 86400) + now.tv_nsec / 1e9;
    long offset = static_cast<long>(86400.0 - ahead - intoDay + 0.5);  // local = UTC + offset
    offset = ((offset % 86400) + 86400) % 86400;
    if (offset >= 43200) offset -= 86400;
    const long a = offset < 0 ? -offset : offset;
    char rule[64];
    // POSIX writes the offset the other way round: "LOG-1" is one hour east of UTC.
    std::snprintf(rule, sizeof(rule), "LOG%c%ld:%02ld:%02ld", offset < 0 ? '+' : '-', a / 3600,
                  a / 60 % 60, a % 60);
    return rule;
}

std::string localDate(std::time_t t) {
    char date[16];
    struct tm local;
    ::localtime_r(&t, &local);
    std::strftime(date, sizeof(date), "%Y-%m-%d", &local);
    return date;
}

// Local midnight passing between two records of one thread: the time stamps are
// local time (a zone with minutes and seconds in its offset shows any slip), the
// next record after 00:00:00 starts a new file named with the new date and the next
// counter, and the file of the day before goes to the backup folder.
TEST_F(LogHelperTest, LocalMidnightStartsNewDatedFile) {
    const TimeZone zone(zoneBeforeMidnight(2.5));
    const std::string dayBefore = localDate(std::time(nullptr));
    loghelper::init(logDir(), L"client", loghelper::Info);
    std::string dayAfter;
    // A fresh thread: no time of day cached from another zone.
    std::thread writer([&dayAfter, &dayBefore] {
        LOG_STMT(Info, "") << "before midnight 1";
        LOG_STMT(Info, "") << "before midnight 2";
        waitUntil([&dayBefore] { return localDate(std::time(nullptr)) != dayBefore; },
                  std::chrono::seconds(10));
        dayAfter = localDate(std::time(nullptr));
        LOG_STMT(Info, "") << "after midnight";
    });
    writer.join();
    ASSERT_NE(dayAfter, dayBefore) << "local midnight did not come";

    const auto backups = filesIn(dir / "logs" / "client_bak");
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(backups[0].filename().string(), "client.log." + dayBefore + "-00000.log");
    const auto before = linesOf(readAll(backups[0]));
    ASSERT_EQ(before.size(), 2u);
    for (const auto& line : before) {
        ParsedLine parsed;
        ASSERT_TRUE(parseLine(line, parsed)) << line;
        EXPECT_EQ(parsed.time.substr(0, 7), "23:59:5") << line;
    }
    const auto live = filesIn(logFolder());
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].filename().string(), "client.log." + dayAfter + "-00001.log");
    const auto after = linesOf(readAll(live[0]));
    ASSERT_EQ(after.size(), 1u);
    ParsedLine parsed;
    ASSERT_TRUE(parseLine(after[0], parsed)) << after[0];
    EXPECT_EQ(parsed.time.substr(0, 7), "00:00:0") << after[0];
    EXPECT_EQ(parsed.rest, "[]:after midnight");
}

// Records from many threads at once: every line whole and in the layout, each
// record exactly once, and each thread with an id of its own on all its lines.
TEST_F(LogHelperTest, ConcurrentRecordsStayWholeLines) {
    loghelper::init(logDir(), L"client", loghelper::Info);
    const int threads = 6, records = 300;
    const std::string filler(200, 'x');
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([t, &filler] {
            for (int r = 0; r < records; ++r) {
                LOG_STMT(Info, "") << "rec|" << loghelper::kv("t", t) << loghelper::kv("r", r)
                                   << loghelper::kv("fill", filler);
                LOG_STMT(Debug, "") << "rejected";
            }
        });
    }
    for (auto& w : writers) w.join();

    const auto lines = linesOf(logText());
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(threads * records));
    std::vector<std::vector<int>> seen(threads, std::vector<int>(records, 0));
    std::vector<std::string> idOf(threads);
    const std::regex body(R"(\[\]:rec\| t=(\d+)\| r=(\d+)\| fill=x{200}\|)");
    for (const auto& line : lines) {
        ParsedLine parsed;
        std::smatch m;
        ASSERT_TRUE(parseLine(line, parsed) && std::regex_match(parsed.rest, m, body)) << line;
        const int t = std::stoi(m[1]), r = std::stoi(m[2]);
        ASSERT_TRUE(t < threads && r < records) << line;
        ++seen[t][r];
        if (idOf[t].empty()) idOf[t] = parsed.thread;
        EXPECT_EQ(parsed.thread, idOf[t]) << line;
    }
    for (int t = 0; t < threads; ++t) {
        EXPECT_EQ(std::count(seen[t].begin(), seen[t].end(), 1), records) << "thread " << t;
        for (int u = 0; u < t; ++u) EXPECT_NE(idOf[t], idOf[u]);
    }
}

// Values and keys from the network cannot start a line of their own or carry
// terminal controls into the file; ordinary text and UTF-8 are written as they are.
TEST_F(LogHelperTest, ControlBytesInValuesAndKeysAreEscaped) {
    loghelper::init(logDir(), L"client", loghelper::Info);
    const std::string forged = "t1\n[Error][00:00:00.000000][0x1][]:forged|";
    LOG_STMT(Info, forged) << "OnPushMessage|" << loghelper::kv("username", std::string("b\rob"))
                           << loghelper::kv("message", std::string("\x1b[31mred\x7f gr\xc3\xbc\xc3\x9f"))
                           << loghelper::kv("text", "tab\there");

    const std::string text = logText();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_NE(text.find("[t1\\x0a[Error][00:00:00.000000][0x1][]:forged|]:OnPushMessage| "
                        "username=b\\x0dob| message=\\x1b[31mred\\x7f gr\xc3\xbc\xc3\x9f| "
                        "text=tab\\x09here|\n"),
              std::string::npos)
        << text;
}

TEST(LogSeverity, TextsHaveFixedWidth) {
    const std::pair<int, const char*> cases[] = {
        {0, "Fatal"}, {1, "Error"}, {2, "Warn "}, {3, "Info "}, {4, "Debug"}, {7, "7"}};
    for (const auto& c : cases) {
        std::ostringstream os;
        os << static_cast<loghelper::Severity_Level>(c.first);
        EXPECT_EQ(os.str(), c.second);
    }
}

TEST_F(LogHelperTest, FileNameGluesStemToDirectory) {
    // No trailing "/": the stem is glued to the last directory component.
    loghelper::init((dir / "tunnel").wstring(), L"client", loghelper::Info);
    LOG_STMT(Info, "") << "x";
    bool found = false;
    for (auto& p : filesIn(dir)) {
        found |= std::regex_match(p.filename().string(),
                                  std::regex(R"(tunnelclient\.log\.\d{4}-\d\d-\d\d-00000\.log)"));
    }
    EXPECT_TRUE(found);
}

TEST_F(LogHelperTest, SizeRotationMovesFilesToBackupAndPrunes) {
    loghelper::SinkLimits limits;
    limits.rotation_size = 2000;
    limits.max_backup_size = 5000;
    limits.min_free_space = 0;
    loghelper::init(logDir(), L"client", loghelper::Info, limits);
    const std::string body(150, 'x');
    for (int i = 0; i < 200; ++i) LOG_STMT(Info, "") << i << ' ' << body;

    const fs::path backup = dir / "logs" / "client_bak";
    const auto backups = filesIn(backup);
    ASSERT_FALSE(backups.empty());
    std::uintmax_t total = 0;
    for (auto& p : backups) {
        total += fs::file_size(p);
        EXPECT_LE(fs::file_size(p), 2000u);
        EXPECT_TRUE(std::regex_match(p.filename().string(),
                                     std::regex(R"(client\.log\.\d{4}-\d\d-\d\d-\d{5}\.log)")));
    }
    EXPECT_LE(total, 5000u) << "oldest backups are pruned to the size limit";
    // The newest record is in the live file, the oldest were pruned away.
    const std::string live = readAll(filesIn(logFolder()).back());
    EXPECT_NE(live.find("199 x"), std::string::npos);
    EXPECT_EQ(filesIn(logFolder()).size(), 1u);
}

TEST_F(LogHelperTest, TimeRotationStartsNextCounter) {
    std::atomic<bool> rotate{false};
    loghelper::SinkLimits limits;
    limits.time_rotation = [&rotate] { return rotate.exchange(false); };
    loghelper::init(logDir(), L"client", loghelper::Info, limits);
    LOG_STMT(Info, "") << "before midnight";
    rotate = true;
    LOG_STMT(Info, "") << "after midnight";

    const auto backups = filesIn(dir / "logs" / "client_bak");
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_NE(readAll(backups[0]).find("before midnight"), std::string::npos);
    const auto live = filesIn(logFolder());
    ASSERT_EQ(live.size(), 1u);
    EXPECT_NE(live[0].filename().string().find("-00001.log"), std::string::npos);
    EXPECT_NE(readAll(live[0]).find("after midnight"), std::string::npos);
}

TEST_F(LogHelperTest, RestartSameDayAppendsToOpenFile) {
    loghelper::init(logDir(), L"client", loghelper::Info);
    LOG_STMT(Info, "") << "first run";
    loghelper::shutdown();
    loghelper::init(logDir(), L"client", loghelper::Info);
    LOG_STMT(Info, "") << "second run";
    const auto live = filesIn(logFolder());
    ASSERT_EQ(live.size(), 1u);
    EXPECT_NE(live[0].filename().string().find("-00000.log"), std::string::npos);
    const std::string text = readAll(live[0]);
    EXPECT_NE(text.find("first run"), std::string::npos);
    EXPECT_NE(text.find("second run"), std::string::npos);
}

// Standard error sent to a file for the life of the object.
class StderrFile {
public:
    explicit StderrFile(const fs::path& path) : path(path.string()) {
        std::fflush(stderr);
        saved = ::dup(STDERR_FILENO);
        const int fd = ::open(this->path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~StderrFile() {
        std::fflush(stderr);
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
    }
    // Waits up to 2 s for needle; the whole text.
    std::string waitFor(const std::string& needle) const {
        std::string text;
        waitUntil(
            [&] {
                text = readAll(path);
                return text.find(needle) != std::string::npos;
            },
            std::chrono::seconds(2));
        return text;
    }

private:
    std::string path;
    int saved = -1;
};

std::string today() {
    char date[16];
    const std::time_t now = std::time(nullptr);
    struct tm local;
    ::localtime_r(&now, &local);
    std::strftime(date, sizeof(date), "%Y-%m-%d", &local);
    return date;
}

// A log folder or file that cannot be used: the daemon keeps running, and standard
// error names the path and the reason once, however many records are dropped.
TEST_F(LogHelperTest, UnusableLogPathIsNamedOnceOnStandardError) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& logs)> prepare;
        const char* folder;  // the configured folder below "logs"
        std::string said;    // "@" stands for "logs"
    };
    const auto plantFile = [](const fs::path& logs) { std::ofstream(logs.string()) << "x"; };
    const std::vector<Case> cases = {
        {"a file where the folder should be", plantFile, "",
         "log folder @ cannot be made: something else has its name\n"},
        {"a folder below a file", plantFile, "/sub",
         "log folder @/sub cannot be made: Not a directory\n"},
        {"a folder where the file should be",
         [](const fs::path& logs) {
             fs::create_directories(logs / ("client.log." + today() + "-00000.log"));
         },
         "", "log file @/client.log." + today() + "-00000.log cannot be opened: Is a directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path logs = dir / c.name;
        c.prepare(logs);
        std::string said = c.said;
        said.replace(said.find('@'), 1, logs.string());
        StderrFile err(dir / (std::string(c.name) + ".err"));
        loghelper::init(logs.wstring() + fs::path(c.folder).wstring() + L"/", L"client",
                        loghelper::Info);
        for (int i = 0; i < 100; ++i) LOG_STMT(Error, "") << "dropped " << i;
        const std::string text = err.waitFor(said);
        EXPECT_EQ(text, said);
        loghelper::shutdown();
    }
}

// Links planted at a log file's name, by whoever can write the log folder, are not
// followed: not at the start, not at a rotation. Their targets stay as they were.
TEST_F(LogHelperTest, LinksAtLogFileNamesAreNotFollowed) {
    const fs::path victim = dir / "victim";
    std::ofstream(victim.string()) << "precious\n";
    fs::create_directories(logFolder());
    const std::string first = "client.log." + today() + "-00000.log";
    const std::string second = "client.log." + today() + "-00001.log";
    fs::create_symlink(victim, logFolder() / first);

    StderrFile err(dir / "err");
    std::atomic<bool> rotate{false};
    loghelper::SinkLimits limits;
    limits.time_rotation = [&rotate] { return rotate.exchange(false); };
    loghelper::init(logDir(), L"client", loghelper::Info, limits);
    LOG_STMT(Info, "") << "into the link?";
    const std::string said = "log file " + (logFolder() / first).string() +
                             " cannot be opened: it is a symbolic link, not followed\n";
    EXPECT_EQ(err.waitFor(said), said);
    EXPECT_EQ(readAll(victim), "precious\n");
    loghelper::shutdown();

    // A file that works, then a link planted at the name the rotation takes next.
    fs::remove(logFolder() / first);
    loghelper::init(logDir(), L"client", loghelper::Info, limits);
    LOG_STMT(Info, "") << "before the rotation";
    fs::create_symlink(victim, logFolder() / second);
    rotate = true;
    LOG_STMT(Info, "") << "after the rotation";
    EXPECT_NE(err.waitFor(second).find(second + " cannot be opened: it is a symbolic link"),
              std::string::npos);
    EXPECT_EQ(readAll(victim), "precious\n");
    const auto backups = filesIn(logFolder() / "client_bak");
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_NE(readAll(backups[0]).find("before the rotation"), std::string::npos);
}

// Under a service manager, Warn and worse and the stats line also go to standard
// error with the journal's priority, whatever the file's threshold lets through: an
// Error line that needs a person at err, any other at warning (journal_lines has
// the table).
TEST_F(LogHelperTest, JournalLinesCarryPriorityAndLevel) {
    StderrFile err(dir / "err");
    loghelper::init(logDir(), L"client", loghelper::Error);
    loghelper::enableJournalLines();
    LOG_STMT(Info, "") << "info only in neither";
    LOG_STMT(Warn, "k") << "warn|" << loghelper::kv("n", 1);
    const int errorLine = __LINE__ + 1;
    LOG_STMT(Error, "") << "error|";
    const int refusedLine = __LINE__ + 1;
    LOG_STMT(Error, "") << "login failed| user=u|";
    loghelper::logStats("stats| tunnels=3|");
    LOG_STMT(Fatal, "") << "fatal|";
    const std::string said = err.waitFor("fatal|");
    EXPECT_EQ(said, "<4>[Warn ][k]:warn| n=1|\n"
                    "<4>[Error][][tests/common/loghelper_test.cpp:" +
                        std::to_string(errorLine) +
                        "]:error|\n"
                        "<3>[Error][][tests/common/loghelper_test.cpp:" +
                        std::to_string(refusedLine) +
                        "]:login failed| user=u|\n"
                        "<6>[Info ][]:stats| tunnels=3|\n"
                        "<2>[Fatal][]:fatal|\n");
    const auto file = linesOf(logText());
    ASSERT_EQ(file.size(), 3u) << "the file keeps its own threshold";
    EXPECT_NE(file[0].find("]:error|"), std::string::npos);
    EXPECT_NE(file[2].find("]:fatal|"), std::string::npos);
}

// At the threshold Info, the journal still takes no ordinary Info line, only the one
// that needs a person, and at err.
TEST_F(LogHelperTest, JournalTakesOnlyTheInfoLinesThatNeedAPerson) {
    StderrFile err(dir / "err");
    loghelper::init(logDir(), L"client", loghelper::Info);
    loghelper::enableJournalLines();
    LOG_STMT(Info, "") << "client start|" << loghelper::kv("serverip", "10.0.0.1");
    LOG_STMT(Info, "") << "OnLoginResp|" << loghelper::kv("des", "bad")
                       << loghelper::kv("msg", "username or pwd is wrong, exit");
    LOG_STMT(Warn, "") << "last|";
    EXPECT_EQ(err.waitFor("last|"),
              "<3>[Info ][]:OnLoginResp| des=bad| msg=username or pwd is wrong, exit|\n"
              "<4>[Warn ][]:last|\n");
    EXPECT_EQ(linesOf(logText()).size(), 3u);
}

TEST_F(LogHelperTest, UnwritableDirectoryNeitherThrowsNorStalls) {
    // A regular file where the directory should be: nothing can be created below it.
    std::ofstream((dir / "blocker").string()) << "x";
    loghelper::init((dir / "blocker" / "sub").wstring() + L"/", L"client", loghelper::Info);
    for (int i = 0; i < 100; ++i) LOG_STMT(Error, "") << "dropped " << i;
    SUCCEED();
}

}  // namespace
