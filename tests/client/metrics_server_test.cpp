#include "metrics_server.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "net/endpoint_text.h"
#include "wait_until.h"

// The metrics endpoint over loopback: answers, and what it does to hostile clients.

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;

// A blocking loopback client whose reads end by a deadline.
class Scraper {
public:
    // receiveBuffer: a small window, so that an answer it does not read stays with
    // the server.
    explicit Scraper(unsigned short port, int receiveBuffer = 0) : sock(io) {
        sock.open(tcp::v4());
        if (receiveBuffer > 0) sock.set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
        sock.connect({asio::ip::make_address("127.0.0.1"), port});
    }
    void send(const std::string& text) { asio::write(sock, asio::buffer(text)); }
    // Everything until the server closes; false when it has not closed by the deadline.
    bool readAll(std::string& out, std::chrono::milliseconds within = 5000ms) {
        const auto end = std::chrono::steady_clock::now() + within;
        char buf[4096];
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            pollfd p{sock.native_handle(), POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            const ssize_t n = ::recv(sock.native_handle(), buf, sizeof(buf), 0);
            if (n <= 0) return true;  // closed, or reset
            out.append(buf, static_cast<std::size_t>(n));
        }
    }

private:
    asio::io_context io;
    tcp::socket sock;
};

std::string get(const std::string& target, const char* method = "GET") {
    return std::string(method) + " " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

class MetricsServer : public ::testing::Test {
protected:
    void SetUp() override {
        metrics_server::limits lim;
        lim.timeout = timeout;
        lim.head_timeout = headTimeout;
        lim.drop_after = dropAfter;
        lim.max_sessions = maxSessions;
        lim.max_request = 1024;
        server = std::make_shared<metrics_server>(io, [this] { return body(); }, lim);
        std::string error;
        ASSERT_TRUE(server->start("127.0.0.1:0", error)) << error;
        thread = std::thread([this] { io.run(); });
    }
    void TearDown() override {
        server->stop();
        work.reset();
        thread.join();
    }
    std::string body() {
        ++scrapes;
        return "# TYPE x counter\nx_total " + std::to_string(scrapes.load()) + "\n" +
               std::string(padding.load(), '#');
    }
    std::string exchange(const std::string& request) {
        Scraper s(server->port());
        s.send(request);
        std::string answer;
        EXPECT_TRUE(s.readAll(answer)) << "not closed after the answer";
        return answer;
    }

    std::chrono::milliseconds timeout = 300ms;
    std::chrono::milliseconds headTimeout = 300ms;
    std::chrono::milliseconds dropAfter = 200ms;
    std::size_t maxSessions = 2;
    std::atomic<std::size_t> padding{0};  // bytes added to the body
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::shared_ptr<metrics_server> server;
    std::thread thread;
    std::atomic<int> scrapes{0};
};

TEST_F(MetricsServer, AnswersMetricsAndNothingElse) {
    struct Case {
        std::string request;
        const char* status;
        const char* has;
    };
    const Case cases[] = {
        {get("/metrics"), "HTTP/1.1 200 OK\r\n", "x_total 1\n"},
        {get("/metrics?name[]=x"), "HTTP/1.1 200 OK\r\n", "x_total 2\n"},
        {"GET /metrics HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\n", "x_total 3\n"},
        {get("/"), "HTTP/1.1 404 Not Found\r\n", "not found"},
        {get("/metricsx"), "HTTP/1.1 404 Not Found\r\n", "not found"},
        {get("/metrics", "POST"), "HTTP/1.1 405 Method Not Allowed\r\n", "Allow: GET"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        const std::string answer = exchange(c.request);
        EXPECT_EQ(answer.rfind(c.status, 0), 0u) << answer;
        EXPECT_NE(answer.find(c.has), std::string::npos) << answer;
    }
    const std::string ok = exchange(get("/metrics"));
    EXPECT_NE(ok.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
              std::string::npos);
    EXPECT_NE(ok.find("Connection: close\r\n"), std::string::npos);
    EXPECT_EQ(scrapes.load(), 4);
}

TEST_F(MetricsServer, HostileClientsAreClosedWithoutAnAnswer) {
    struct Case {
        const char* name;
        std::string request;
    };
    const Case cases[] = {
        {"head too long", "GET /metrics HTTP/1.1\r\nX: " + std::string(4000, 'a') + "\r\n\r\n"},
        {"not HTTP", "HELLO\r\n\r\n"},
        {"request with a body", "POST /metrics HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"},
        {"never finishes its head", "GET /metr"},
        {"silent", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scraper s(server->port());
        if (!c.request.empty()) s.send(c.request);
        std::string answer;
        EXPECT_TRUE(s.readAll(answer, 3000ms)) << "still open";
        EXPECT_EQ(answer.find("200 OK"), std::string::npos) << answer;
    }
    EXPECT_EQ(scrapes.load(), 0);
    // Still serving.
    EXPECT_EQ(exchange(get("/metrics")).rfind("HTTP/1.1 200 OK", 0), 0u);
}

// Sessions end only when the test ends them or the server makes room: no deadline
// passes however slowly a loaded machine runs the test.
class MetricsServerSlowTimeout : public MetricsServer {
protected:
    MetricsServerSlowTimeout() {
        timeout = 60000ms;
        headTimeout = 60000ms;
    }
};

// With the sessions full, a newcomer takes the place of the oldest session that has
// waited a while for its request; when every session is answering it is closed at once.
TEST_F(MetricsServerSlowTimeout, FullSessionsMakeRoomOnlyFromIdleOnes) {
    std::vector<std::unique_ptr<Scraper>> idle;
    for (std::size_t i = 0; i < 2; ++i) {
        idle.push_back(std::make_unique<Scraper>(server->port()));
        ASSERT_TRUE(waitUntil([&] { return server->sessionsBegun() == i + 1; }));  // in this order
    }
    // Both may make room once they have waited dropAfter for their request.
    const auto eligible = std::chrono::steady_clock::now() + dropAfter;
    ASSERT_TRUE(waitUntil([&] { return std::chrono::steady_clock::now() >= eligible; },
                          dropAfter + 5000ms));
    EXPECT_EQ(exchange(get("/metrics")).rfind("HTTP/1.1 200 OK", 0), 0u);
    std::string answer;
    EXPECT_TRUE(idle[0]->readAll(answer, 2000ms)) << "the oldest idle one stays";
    EXPECT_TRUE(answer.empty());
    EXPECT_FALSE(idle[1]->readAll(answer, 200ms)) << "the newer idle one was closed too";
    idle.clear();

    // Two scrapes whose answers are not read hold both sessions. Each is answering
    // before the next connects: a session whose request the server has not read yet
    // is an idle one, and once dropAfter has passed it would make room for the next.
    padding = 8 << 20;
    std::vector<std::unique_ptr<Scraper>> stalled;
    for (int i = 0; i < 2; ++i) {
        const int before = scrapes.load();
        stalled.push_back(std::make_unique<Scraper>(server->port(), 4096));
        stalled.back()->send(get("/metrics"));
        ASSERT_TRUE(waitUntil([&] { return scrapes.load() == before + 1; }));
    }
    const int answering = scrapes.load();
    Scraper extra(server->port());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(extra.readAll(answer, 3000ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms) << "waited for the time-out";
    EXPECT_TRUE(answer.empty());
    EXPECT_EQ(scrapes.load(), answering);
}

class MetricsServerProductLimits : public MetricsServer {
protected:
    MetricsServerProductLimits() {
        const metrics_server::limits product;
        timeout = product.timeout;
        headTimeout = product.head_timeout;
        maxSessions = product.max_sessions;
        dropAfter = product.drop_after;
    }
};

// Four clients that send half a request line and connect again as soon as they are
// closed do not keep a scraper out: a scrape every 0.5 s succeeds.
TEST_F(MetricsServerProductLimits, IdleClientsDoNotLockScrapesOut) {
    std::atomic<bool> stop{false};
    std::atomic<int> connected{0};
    std::vector<std::thread> idlers;
    for (int i = 0; i < 4; ++i) {
        idlers.emplace_back([&] {
            while (!stop.load()) {
                try {
                    Scraper s(server->port());
                    s.send("GET /metr");
                    ++connected;
                    std::string ignored;
                    while (!stop.load() && !s.readAll(ignored, 100ms)) {
                    }
                } catch (const std::exception&) {
                    waitUntil([&] { return stop.load(); }, 10ms);  // back off, unless told to end
                }
            }
        });
    }
    ASSERT_TRUE(waitUntil([&] { return connected.load() >= 4; }));
    int served = 0;
    const int kScrapes = 10;
    for (int i = 0; i < kScrapes; ++i) {
        quietWindow(500ms);  // the idle clients' churn goes on in between
        if (exchange(get("/metrics")).rfind("HTTP/1.1 200 OK", 0) == 0u) ++served;
    }
    stop = true;
    for (std::thread& t : idlers) t.join();
    EXPECT_EQ(served, kScrapes);
    EXPECT_GT(connected.load(), 4) << "the idle clients were closed and came back";
}

TEST(MetricsEndpoint, ListenTextsAreNumericHostAndPort) {
    struct Case {
        const char* text;
        bool ok;
        const char* address;
        unsigned short port;
    };
    const Case cases[] = {
        {"127.0.0.1:9464", true, "127.0.0.1", 9464}, {"[::1]:9464", true, "::1", 9464},
        {"0.0.0.0:0", true, "0.0.0.0", 0},          {"localhost:9464", false, "", 0},
        {"::1:9464", false, "", 0},                 {"127.0.0.1", false, "", 0},
        {"127.0.0.1:", false, "", 0},               {"127.0.0.1:65536", false, "", 0},
        {"127.0.0.1:-1", false, "", 0},             {"127.0.0.1:94x", false, "", 0},
        {"", false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        tcp::endpoint e;
        std::string why;
        EXPECT_EQ(endpoint_text::parse(c.text, e, why, endpoint_text::ipv6_brackets::required),
                  c.ok);
        if (c.ok) {
            EXPECT_EQ(e.address().to_string(), c.address);
            EXPECT_EQ(e.port(), c.port);
        }
    }
}

}  // namespace
