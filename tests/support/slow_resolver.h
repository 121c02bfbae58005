#pragma once

// A DNS server of the test's own that answers slowly, so that tests can count how
// many lookups the program makes for one name and see lookups wait on each other.
// It serves one name, slow.test (A 127.0.0.1, no AAAA, everything else NXDOMAIN),
// on port 53 of a loopback address of the test process's own (127.53.0.0 and up, from
// its pid), each answer after the delay it was made with; and it counts the questions
// per name.
//
// The test process and its children ask it through a private /etc/resolv.conf,
// bind-mounted in the mount namespace that test_names sets up (the machine's file is
// never touched); that must happen before any thread starts: including this header
// does it during static initialisation. Without it, available() says why, and tests
// that need the server skip. Names in the private /etc/hosts still resolve there
// first; only other names reach this server.
//
// Threading: one thread reads the questions; each answer waits on a thread of its
// own, so that a slow answer does not hold up the next question. questions() is
// safe anywhere.

#include <atomic>
#include <chrono>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>

class slow_resolver {
public:
    static constexpr const char* name = "slow.test";

    explicit slow_resolver(std::chrono::milliseconds delay);
    ~slow_resolver();

    slow_resolver(const slow_resolver&) = delete;
    slow_resolver& operator=(const slow_resolver&) = delete;

    // Mounts the private resolv.conf once; true when it is in place.
    static bool install();
    static bool available(std::string& why);

    // Questions received for name (any type), so far.
    int questions(const std::string& asked);

private:
    void readLoop();
    void answer(std::string query, std::string peer);

    const std::chrono::milliseconds delay;
    int fd;
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::map<std::string, int> asked;  // guarded by mutex
    std::list<std::thread> answering;  // guarded by mutex
    std::thread reader;
};

namespace slow_resolver_detail {
inline const bool installed = slow_resolver::install();
}
