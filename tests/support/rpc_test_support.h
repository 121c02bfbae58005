#pragma once

// Helpers shared by the tests that run the RPC link against a gate peer: short link
// timings, a bounded wait, and a well-formed login request.

#include <chrono>
#include <string>

#include "gatemessage.pb.h"
#include "log_capture.h"
#include "rpc/rpc_connection.h"

namespace rpc_test_support {

const std::chrono::milliseconds kWait = std::chrono::seconds(5);

// A 100 ms tick and reconnect delay, so that links come back within a test's wait.
inline RPCTimings fastTimings() {
    RPCTimings t;
    t.tick = std::chrono::milliseconds(100);
    t.reconnectDelay = std::chrono::milliseconds(100);
    return t;
}

inline GateMessage::LoginRequest loginRequest(const std::string& user) {
    GateMessage::LoginRequest req;
    req.set_clienttype(2);
    req.set_username(user);
    req.set_password("0123456789abcdef0123456789abcdef");
    return req;
}

// The descriptor of the newest gate link, as its "onConnected|" line names it (the
// socket belongs to this process, so a test can look at or tune it); -1 when none.
inline int linkDescriptor(const LogCapture& log) {
    if (!log.waitFor("onConnected|", kWait)) return -1;
    const std::string text = log.text();
    const std::size_t line = text.rfind("onConnected|");
    const std::size_t at = text.find(" fd=", line);
    return at == std::string::npos ? -1 : std::stoi(text.substr(at + 4));
}

}  // namespace rpc_test_support
