#include "control_server.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "control_client.h"
#include "text_file.h"

namespace {

class ControlServerPath : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/control-server-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/run/pid_client/client.sock";
    }
    void TearDown() override { std::system(("rm -rf " + dir).c_str()); }

    static std::shared_ptr<control_server> server(const std::string& name) {
        return std::make_shared<control_server>(
            [name](const std::string& request) { return name + " " + request; });
    }
    std::string ask() {
        std::string answer, error;
        if (control_client::ask(path, "status text", answer, error, std::chrono::seconds(5)) !=
            control_client::outcome::answered) {
            return "no answer: " + error;
        }
        return answer;
    }

    std::string dir;
    std::string path;
};

// The folder beside the pid file is made when missing; a socket left by an instance
// that died is replaced, one that answers is not taken over, and a file that is no
// socket is left alone.
TEST_F(ControlServerPath, TakesOnlyASocketNobodyAnswersOn) {
    std::string error;
    auto first = server("first");
    ASSERT_TRUE(first->start(path, error)) << error;
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_EQ(ask(), "first status text");

    auto second = server("second");
    EXPECT_FALSE(second->start(path, error));
    EXPECT_EQ(error, "another instance answers there");
    EXPECT_EQ(ask(), "first status text");
    first->stop();
    EXPECT_NE(::lstat(path.c_str(), &st), 0) << "the socket outlives its server";

    // What a killed instance leaves: a socket file with nobody behind it.
    const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address;
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(stale);
    auto third = server("third");
    ASSERT_TRUE(third->start(path, error)) << error;
    EXPECT_EQ(ask(), "third status text");
    third->stop();

    client_test::writeFile(path, "not a socket");
    auto fourth = server("fourth");
    EXPECT_FALSE(fourth->start(path, error));
    EXPECT_EQ(client_test::readFile(path), "not a socket");
}

}  // namespace
