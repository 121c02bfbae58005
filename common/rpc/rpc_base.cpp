/*
 * Handlers sit in a mutex-guarded map and are copied out, so callers can run them without the
 * lock.
 */
#include "rpc/rpc_base.h"

void RPCBase::registerEvent(unsigned cmd, const EventFunc& handler) {
    std::lock_guard<std::mutex> lock(eventMutex);
    events[cmd] = handler;
}

bool RPCBase::findEvent(unsigned cmd, EventFunc& out) const {
    std::lock_guard<std::mutex> lock(eventMutex);
    auto it = events.find(cmd);
    // An empty handler counts as none.
    if (it == events.end() || !it->second) return false;
    out = it->second;
    return true;
}
