#pragma once

// The pieces the manager's tests with scriptable gates share: what a gate answers
// and orders, how many logins it saw, and what the client in this process reports
// back (its figures, the ports its listener manager holds).

#include <cstddef>
#include <string>

#include "gatemessage.pb.h"
#include "stats/client_stats.h"

class GatePeer;

namespace client_test {

// A gate's answer to a login; retsult 0 lets the client in, with the relay at
// 127.0.0.1:relayPort.
GateMessage::LoginResponse loginAnswer(unsigned retsult, const std::string& description,
                                       int relayPort = 7000);

// The answer that lets the client in.
inline GateMessage::LoginResponse welcome() { return loginAnswer(0, "welcome"); }

// Logins (requests, not their answers) the gate has received so far.
size_t loginsAt(const GatePeer& gate);

// The gate's order to open port on the client, towards 127.0.0.1:target for alice.
void orderPort(GatePeer& gate, int port, int target);

// Whether the client listens on port (asked of its listener manager: a connection
// would start a tunnel and use up a flag).
bool accepts(int port);

client_stats::Snapshot figures();

}  // namespace client_test
