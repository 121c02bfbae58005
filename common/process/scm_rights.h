#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

// Descriptors carried beside a message on a Unix socket (SCM_RIGHTS), for the
// hand-overs between instances, to the supervisor and to the service manager's
// store. Both calls retry an interrupted system call and nothing else, so that each
// caller keeps its own policy for would-block, time-outs and errors.
//
// Threading: stateless; callable from any thread on a socket that thread owns.
class scm_rights {
public:
    // The kernel's bound on descriptors in one message.
    static constexpr std::size_t kMaxFdsPerMessage = 253;

    // Sends text with fds attached (none: a plain message), without SIGPIPE. The
    // result is sendmsg's: the bytes sent, or -1 with errno set.
    static ssize_t send(int sock, const std::string& text, const std::vector<int>& fds);

    // Receives one message of up to size bytes into buf, with recvmsg's flags plus
    // close-on-exec for what it carries, and appends the descriptors that came with
    // it to fds, also from a cut message (the caller owns and closes them). cut is
    // set where the text or the descriptors did not fit. The result is recvmsg's.
    static ssize_t receive(int sock, char* buf, std::size_t size, int flags, std::vector<int>& fds,
                           bool& cut);
};
