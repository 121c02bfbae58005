#pragma once

// A service manager's file-descriptor store, in the test's own process, as systemd
// 252 documents it (sd_notify(3), sd_listen_fds(3), systemd.service(5)
// FileDescriptorStoreMax=): a datagram socket at a NOTIFY_SOCKET address that takes
// notify messages with descriptors attached (SCM_RIGHTS).
//
// - FDSTORE=1 keeps the attached descriptors, each under FDNAME= ("stored" without
//   one), up to the limit; descriptors beyond it are closed and counted as refused. A
//   descriptor already kept (the same open file) is not kept twice.
// - FDSTOREREMOVE=1 with FDNAME= closes and forgets every descriptor of that name.
// - A kept descriptor that reports POLLHUP or POLLERR is closed and forgotten, unless
//   it came with FDPOLL=0.
// - Descriptors that come without FDSTORE=1 are closed; every other line is recorded.
// - flush() is a stop (the service went down for good): every kept descriptor closes.
// - startNext() is the restart job: the next process gets the kept descriptors from 3
//   on, with LISTEN_FDS, LISTEN_PID and LISTEN_FDNAMES, and the store keeps them as
//   systemd does, until they are removed.
//
// Threading: a thread of its own receives and polls; every public call may come from
// the test's thread, under `mutex`.

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"

namespace client_test {

class FdStoreEmulator {
public:
    explicit FdStoreEmulator(std::size_t limit);
    ~FdStoreEmulator();

    FdStoreEmulator(const FdStoreEmulator&) = delete;
    FdStoreEmulator& operator=(const FdStoreEmulator&) = delete;

    // The NOTIFY_SOCKET value (an abstract address), and the environment a process
    // under this store gets: NOTIFY_SOCKET and FDSTORE (the limit).
    std::string address() const { return socketAddress; }
    std::vector<std::string> env() const;

    // The names of the kept descriptors, in the order they came.
    std::vector<std::string> names();
    std::size_t count();
    // Descriptors refused over the limit so far.
    std::size_t refused();
    // Whether a message has carried this line ("READY=1", "STOPPING=1").
    bool sawLine(const std::string& line);
    // Waits until the store has received every message sent to it so far by a process
    // that has ended (those still queued at the socket).
    void settle();

    // A stop: closes every kept descriptor.
    void flush();
    // The restart job: starts args with options and the kept descriptors passed as
    // above (options.passFds and passFdNames are set here).
    pid_t startNext(const std::vector<std::string>& args, ChildOptions options);

private:
    struct kept {
        int fd;
        std::string name;
        bool poll;
    };
    void run();
    // Takes every datagram waiting at the socket; true when one came.
    bool receiveAll();
    void apply(const std::string& text, std::vector<int>& fds);
    void pollKept();

    const std::size_t max;
    std::string socketAddress;
    int sock = -1;
    int wake[2] = {-1, -1};
    std::mutex mutex;
    std::vector<kept> store;
    std::vector<std::string> lines;
    std::size_t refusedCount = 0;
    bool stopping = false;
    std::thread worker;
};

}  // namespace client_test
