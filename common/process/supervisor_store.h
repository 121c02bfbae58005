#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

// The supervisor as a file-descriptor store for its worker: it keeps what the worker
// hands it (the listening ports when they open, the frozen tunnels at a handover) in
// the same protocol as the service manager's store, and gives them to the next
// worker in the same form as the service manager does, so that the worker's start
// path is one and the same under systemd and under --start.
//
//     worker ── datagrams on a socketpair ──▶ supervisor_store ── fds 3, 4, ... ──▶ next worker
//      "FDSTORE=1\nFDNAME=n\nFDPOLL=0" + fd       (kept by name)      LISTEN_PID, LISTEN_FDS,
//      "FDSTOREREMOVE=1\nFDNAME=n"                                   LISTEN_FDNAMES
//                                                        │
//                                                        └── instance_handover ──▶ new instance
//
// A kept descriptor is never polled: a listening socket does not hang up, and a
// frozen tunnel's socket must stay, hung up or not, until the next worker looks at
// it (every store message of the client says FDPOLL=0 anyway). Names follow the
// service manager's rule (1 to 255 printable characters, no ':'), and a name stored
// again replaces what was kept under it (a port kept at its open and again at a
// handover reaches the next worker once); a message with a
// bad name, without FDSTORE=1, or past the limit has its descriptors closed, as the
// service manager does.
//
// Threading: the supervisor's one thread; in a worker only workerSocket() and
// workerLimit() are read, after the fork.
class supervisor_store {
public:
    struct entry {
        std::string name;
        int fd = -1;
    };

    // Keeps at most maxFds descriptors.
    explicit supervisor_store(std::size_t maxFds);
    // Closes every kept descriptor and both ends of the socket.
    ~supervisor_store();
    supervisor_store(const supervisor_store&) = delete;
    supervisor_store& operator=(const supervisor_store&) = delete;

    // Makes the socketpair; false (with errno) when it cannot.
    bool open();
    // The supervisor's end, to poll for the worker's messages (-1 before open()).
    int socket() const { return supervisorEnd; }

    // Reads every message waiting, without blocking; returns how many it read.
    std::size_t receive();
    // Keeps fd (now the store's) under name; false, fd closed, when the name is bad
    // or the store is full.
    bool add(const std::string& name, int fd);
    // Forgets (closes) every descriptor kept under name; returns how many.
    std::size_t remove(const std::string& name);
    // What is kept, in the order it came.
    const std::vector<entry>& entries() const {
        compact();
        return kept;
    }
    std::size_t limit() const { return max; }
    // Descriptors refused since the start (bad message, no room).
    std::size_t refused() const { return refusedCount; }
    // Closes every kept descriptor (after a new instance has taken its copies).
    void closeAll();

    // In a newly forked worker, before anything else opens a descriptor: the kept
    // descriptors at 3, 4, ... (without close-on-exec, as a service manager passes
    // them) with LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES set, and the worker's end
    // of the socket for workerSocket(). Each descriptor in moved (the pid file lock,
    // a report pipe) is first moved above them, and the int is updated.
    void placeForWorker(const std::vector<int*>& moved);

    // In a worker of a supervisor: the connected datagram socket of its store, and how
    // many descriptors it may hand over; -1 and 0 elsewhere.
    static int workerSocket();
    static std::size_t workerLimit();

    // Whether name may be an FDNAME.
    static bool validName(const std::string& name);

private:
    // One message's text and descriptors.
    void take(const std::string& text, std::vector<int>& fds);
    // Drops the removed entries from kept and renumbers the index.
    void compact() const;

    std::size_t max;
    int supervisorEnd = -1;
    int workerEnd = -1;
    // A remove marks its entries (fd -1) and kept is compacted once they are half of
    // it: a take-back removes every name in turn, and a pass over kept per remove
    // (and per store, which replaces a name) made a restart's cost grow with the
    // square of its tunnels. Mutable: entries() compacts before it shows them.
    mutable std::vector<entry> kept;
    mutable std::unordered_map<std::string, std::vector<std::size_t>> where;
    mutable std::size_t removedCount = 0;
    std::size_t refusedCount = 0;
};
