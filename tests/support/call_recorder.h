#pragma once

#include <chrono>
#include <thread>

#include "rpc/eReason.h"
#include "rpc/rpc_types.h"
#include "sync_list.h"

// One completed call as a test saw it.
struct CallResult {
    int tag = 0;
    eReason reason = REASON_OK;
    ProtoMsgPtr msg;
    std::thread::id thread;
    std::chrono::steady_clock::time_point at;
};

// Hands out completion callbacks that record every completion, so that a test can
// wait (bounded) for calls to end and check how each ended, once.
//
// Threading: callbacks may run on any thread; `results` guards itself. The recorder
// must outlive every callback it handed out.
class CallRecorder {
public:
    CallResponseFunc fn(int tag = 0) {
        return [this, tag](eReason reason, ProtoMsgPtr msg) {
            CallResult r;
            r.tag = tag;
            r.reason = reason;
            r.msg = msg;
            r.thread = std::this_thread::get_id();
            r.at = std::chrono::steady_clock::now();
            results.push(r);
        };
    }

    SyncList<CallResult> results;
};
