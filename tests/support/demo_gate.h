#pragma once

// The demo user's side of the end-to-end tests with a devgate: the gate's
// configuration with one mapping, and the options of a client run in the
// foreground in a sandbox.

#include <chrono>
#include <cstddef>
#include <string>

#include "child_process.h"
#include "client_sandbox.h"

namespace client_test {

// A devgate on 127.0.0.1:listenPort (0: a port of its own, which it reports), sending
// tunnels to the relay at 127.0.0.1:relayPort, with user demo (password) and one
// mapping of mappedPort to 127.0.0.1:targetPort.
std::string demoGateIni(int listenPort, int relayPort, const std::string& password, int mappedPort,
                        int targetPort);

// A client in the foreground in box's folder, writing to fg.out and fg.err there.
ChildOptions foregroundOptions(const ClientSandbox& box);

// What that client has printed so far.
std::string foregroundOutput(const ClientSandbox& box);

// Whether that client has opened (or adopted) port on a gate's order at least times
// times, within limit.
bool opensPort(const ClientSandbox& box, int port, std::size_t times,
               std::chrono::milliseconds limit);

}  // namespace client_test
