#pragma once

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "io_service_pool.h"

// Where a dialer looks up its names when many dials share the answers (the relay
// connections' cache), and what it tells back about the addresses it tried, so that
// the next dial starts with the address that worked. A dialer without one resolves
// every name itself.
//
// Threading: called from the I/O threads of every dial that shares it; an
// implementation guards itself.
class dial_names {
public:
    typedef boost::asio::ip::tcp::endpoint endpoint;
    typedef std::function<void(const boost::system::error_code& ec, const std::vector<endpoint>&)>
        answer_type;

    virtual ~dial_names() = default;

    // The addresses of name (never a numeric address), in the order to try them; the
    // answer is posted to io, never called from within lookup().
    virtual void lookup(IOService& io, const std::string& name, unsigned short port,
                        answer_type answer) = 0;
    // A connect to address, one of name's, stood (worked) or failed.
    virtual void attempted(const std::string& name, unsigned short port, const endpoint& address,
                           bool worked) = 0;
    // No address of name could be reached: it may have moved, the next dial looks again.
    virtual void unreachable(const std::string& name, unsigned short port) = 0;
};
