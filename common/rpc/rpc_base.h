#pragma once

#include <map>
#include <mutex>

#include "rpc/rpc_types.h"

// The event table of an RPC endpoint: one handler per command id initiated by the
// peer, shared by every connection the endpoint creates (including reconnections).
//
// Threading: registerEvent may be called from any thread at any time; connections
// look handlers up on their own I/O thread. `eventMutex` guards `events`.
class RPCBase {
public:
    RPCBase() = default;
    virtual ~RPCBase() = default;

    RPCBase(const RPCBase&) = delete;
    RPCBase& operator=(const RPCBase&) = delete;

    // Sets the handler for cmd, replacing any earlier one.
    void registerEvent(unsigned cmd, const EventFunc& handler);
    // Copies the handler for cmd into out; false when none is registered.
    bool findEvent(unsigned cmd, EventFunc& out) const;

private:
    mutable std::mutex eventMutex;
    std::map<unsigned, EventFunc> events;
};
