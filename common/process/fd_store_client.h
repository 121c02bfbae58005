#pragma once

#include <cstddef>
#include <optional>
#include <string>

// Hands file descriptors to a store that keeps them for the next instance of the
// program: the service manager's file-descriptor store (systemd's FDSTORE=1), or the
// client's own supervisor, which speaks the same protocol on a socket of its own.
// Each descriptor travels in one AF_UNIX datagram of notify lines with the
// descriptor attached (SCM_RIGHTS):
//
//   FDSTORE=1\nFDNAME=<name>\nFDPOLL=0      keep fd under name; FDPOLL=0: the store
//                                           must not drop it on POLLHUP/POLLERR (a
//                                           frozen tunnel's socket may see a hang-up
//                                           while it waits for the next instance)
//   FDSTOREREMOVE=1\nFDNAME=<name>          forget every fd kept under name
//
// A name is 1 to 255 printable ASCII characters without ':' (systemd's rule for
// FDNAME=, since LISTEN_FDNAMES joins the names with ':').
//
// Never more than `limit` descriptors are handed over by one client: the store
// (FileDescriptorStoreMax=) would refuse the rest, and systemd refuses them silently.
// A remove gives no room back: the store's count of this instance's descriptors is
// not known here, so the limit stays a bound on what was sent.
//
// Sends block (the socket is blocking, with a send time-out): they run at the stop
// and the start, on the main thread, never on an I/O thread.
//
// Threading: one thread at a time.
class fd_store_client {
public:
    // The store at address: a NOTIFY_SOCKET value (a path, or '@' and an abstract
    // name). usable() is false when the socket cannot be made or the address is bad.
    fd_store_client(const std::string& address, std::size_t limit);
    // The store at the other end of an already connected datagram socket (a
    // supervisor's socketpair); ownsSocket: closed with this object.
    fd_store_client(int connectedSocket, std::size_t limit, bool ownsSocket);
    ~fd_store_client();

    fd_store_client(const fd_store_client&) = delete;
    fd_store_client& operator=(const fd_store_client&) = delete;

    // The service manager's store, when $NOTIFY_SOCKET is set and $FDSTORE (the
    // limit; systemd 254 and later set it, the unit sets it for older ones) is a number
    // above 0; otherwise none: the program then hands nothing over.
    static std::optional<std::size_t> limitFromEnvironment();
    static std::string addressFromEnvironment();

    bool usable() const { return fd >= 0; }
    std::size_t limit() const { return max; }
    // Descriptors sent so far, and how many more may go.
    std::size_t stored() const { return sent; }
    std::size_t room() const { return sent < max ? max - sent : 0; }

    // Hands fd (not closed here: the caller still owns its own copy) to the store under
    // name. false, with the reason in error: no room, a bad name, or a failed send.
    bool store(const std::string& name, int fd, std::string& error);
    // Asks the store to forget the descriptors kept under name.
    bool remove(const std::string& name, std::string& error);

    // Whether name may be an FDNAME (rule above).
    static bool validName(const std::string& name);

private:
    bool send(const std::string& message, int fdToPass, std::string& error);

    int fd = -1;
    bool owns = true;
    std::size_t max = 0;
    std::size_t sent = 0;
};
