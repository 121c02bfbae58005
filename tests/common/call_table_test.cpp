#include "rpc/call_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A call whose callback names it, so that what comes out can be told apart.
call_table::call named(std::vector<std::string>& log, const std::string& name) {
    call_table::call c;
    c.fn = [&log, name](eReason reason, ProtoMsgPtr) {
        log.push_back(name + ":" + std::to_string(reason));
    };
    return c;
}

std::vector<uint32_t> seqs(const call_table::call_list& calls) {
    std::vector<uint32_t> out;
    for (const auto& c : calls) out.push_back(c.first);
    return out;
}

// One table drives the clock: each step is a call made, a response taken, or a
// check at a given second, with what it must give.
TEST(CallTable, CallsEndOnceByResponseDeadlineOrStop) {
    enum Op { ADD, RESPONSE, CHECK, STOP };
    const struct {
        Op op;
        uint32_t seq;     // ADD, RESPONSE
        int64_t at;       // ADD: deadline (-1 none); CHECK: now
        std::vector<uint32_t> out;  // RESPONSE: {seq} when pending; CHECK, STOP: taken out
    } steps[] = {
        {ADD, 0, 12, {}},
        {ADD, 1, 10, {}},
        {ADD, 2, -1, {}},       // no time-out: only a response or a stop ends it
        {ADD, 3, 10, {}},       // same deadline as 1
        {ADD, 4, 15, {}},
        {ADD, 5, 20, {}},
        {CHECK, 0, 9, {}},
        {CHECK, 0, 10, {1, 3}},  // both calls of one deadline in one check
        {RESPONSE, 3, 0, {}},    // late: already timed out
        {RESPONSE, 4, 0, {4}},   // in time: its deadline goes with it
        {CHECK, 0, 14, {0}},
        {CHECK, 0, 15, {}},
        {RESPONSE, 4, 0, {}},    // duplicate
        {RESPONSE, 99, 0, {}},   // unmatched
        {CHECK, 0, 1000000, {5}},
        {ADD, 7, 30, {}},
        {ADD, 6, 30, {}},
        {STOP, 0, 0, {2, 6, 7}},  // ascending sequence numbers
        {CHECK, 0, 1000000, {}},
    };
    call_table table;
    std::vector<std::string> ignored;
    int i = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE("step " + std::to_string(i++));
        switch (s.op) {
            case ADD:
                table.add(s.seq, named(ignored, "c"), s.at);
                break;
            case RESPONSE: {
                call_table::call c;
                const bool found = table.take(s.seq, c);
                EXPECT_EQ(found, !s.out.empty());
                EXPECT_EQ(static_cast<bool>(c.fn), found);
                break;
            }
            case CHECK:
                EXPECT_EQ(seqs(table.takeExpired(s.at)), s.out);
                break;
            case STOP:
                EXPECT_EQ(seqs(table.takeAll()), s.out);
                break;
        }
    }
    EXPECT_TRUE(table.empty());
    EXPECT_EQ(table.timedCount(), 0u);
}

TEST(CallTable, ACallUnderAReusedNumberReplacesTheOldOneAndItsDeadline) {
    std::vector<std::string> log;
    call_table table;
    table.add(5, named(log, "old"), 10);
    table.add(5, named(log, "new"), -1);
    EXPECT_EQ(table.size(), 1u);
    EXPECT_TRUE(table.takeExpired(10).empty());
    call_table::call c;
    ASSERT_TRUE(table.take(5, c));
    c.fn(REASON_OK, ProtoMsgPtr());
    EXPECT_EQ(log, std::vector<std::string>{"new:0"});
}

// A link is silent once two calls in a row time out with no frame received between.
TEST(CallTable, TwoTimeOutsWithoutAFrameBetweenMarkTheLinkSilent) {
    // a: call made with deadline v; r: its response (seq v) arrives; f: any other frame
    // arrives; x: check at second v. After each step, whether the link is silent.
    struct Step {
        char op;
        int64_t v;
        bool silent;
    };
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"two in a row", {{'a', 10, false}, {'a', 20, false}, {'x', 10, false}, {'x', 20, true}}},
        {"one deadline for both", {{'a', 10, false}, {'a', 10, false}, {'x', 10, true}}},
        {"a frame between", {{'a', 10, false}, {'a', 20, false}, {'x', 10, false},
                             {'f', 0, false}, {'x', 20, false}}},
        {"a frame afterwards clears it", {{'a', 10, false}, {'a', 10, false}, {'x', 10, true},
                                          {'f', 0, false}}},
        {"an answered call is no time-out", {{'a', 10, false}, {'a', 20, false},
                                             {'r', 0, false}, {'x', 20, false}}},
        {"late answers do not count as time-outs twice", {{'a', 10, false}, {'x', 10, false},
                                                          {'x', 11, false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        call_table table;
        std::vector<std::string> ignored;
        uint32_t nextSeq = 0;
        int i = 0;
        for (const Step& s : c.steps) {
            SCOPED_TRACE("step " + std::to_string(i++));
            call_table::call out;
            switch (s.op) {
                case 'a':
                    table.add(nextSeq++, named(ignored, "c"), s.v);
                    break;
                case 'r':
                    table.frameReceived();
                    EXPECT_TRUE(table.take(static_cast<uint32_t>(s.v), out));
                    break;
                case 'f':
                    table.frameReceived();
                    break;
                case 'x':
                    table.takeExpired(s.v);
                    break;
            }
            EXPECT_EQ(table.silent(), s.silent);
        }
    }
    call_table never(0);
    never.add(0, call_table::call(), 1);
    never.add(1, call_table::call(), 1);
    never.takeExpired(1);
    EXPECT_FALSE(never.silent());
}

}  // namespace
