#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include <boost/bimap.hpp>
#include <boost/bimap/multiset_of.hpp>
#include <boost/bimap/set_of.hpp>

#include "net/io_service_pool.h"
#include "rpc/rpc_types.h"

// The outstanding calls of one link: who waits for which sequence number, and until
// when. Pure: the current time is passed in (whole seconds of the caller's clock),
// nothing is run or logged here; the connection completes what it takes out.
//
//     table.add(seq, {ctx, fn}, now + timeout);     // timeout -1: add(seq, call, -1)
//     call_table::call c;
//     if (table.take(seq, c)) complete c;           // its response arrived
//     for (auto& due : table.takeExpired(now)) ...  // earliest deadline first
//     for (auto& left : table.takeAll()) ...        // the link stopped: ascending seq
//
// It also watches for a link that has gone silent: every call that times out counts,
// every frame received (frameReceived()) clears the count, and silent() says when
// `silentAfter` calls in a row have timed out with no frame at all in between.
//
// Threading: none of its own; the connection's thread only.
class call_table {
public:
    struct call {
        IOService* ctx = nullptr;  // where fn runs; null for the connection's thread
        CallResponseFunc fn;
    };
    typedef std::vector<std::pair<uint32_t, call>> call_list;

    // Time-outs in a row, with no frame received, after which silent() is true.
    explicit call_table(int silentAfter = 2);

    // Records call under seq, replacing any call (and deadline) already there.
    // deadline: when it times out, or -1 for never.
    void add(uint32_t seq, const call& c, int64_t deadline);
    // Takes the call seq out, with its deadline; false when none is pending (a late,
    // duplicate or unmatched response).
    bool take(uint32_t seq, call& out);
    bool contains(uint32_t seq) const { return pending.count(seq) != 0; }
    // Takes out every call whose deadline is at or before now, earliest deadline
    // first (in the order added among equal deadlines), and counts them as time-outs.
    call_list takeExpired(int64_t now);
    // Takes out every call, in ascending sequence order.
    call_list takeAll();

    // A frame arrived on the link: it is not silent.
    void frameReceived() { timeoutsInARow = 0; }
    // True once silentAfter calls have timed out since the last frame received.
    bool silent() const { return silentAfter > 0 && timeoutsInARow >= silentAfter; }
    int timeoutsSinceLastFrame() const { return timeoutsInARow; }

    std::size_t size() const { return pending.size(); }
    bool empty() const { return pending.empty(); }
    // Calls that have a deadline.
    std::size_t timedCount() const { return deadlines.size(); }

private:
    typedef boost::bimaps::bimap<boost::bimaps::multiset_of<int64_t>,
                                 boost::bimaps::set_of<uint32_t>>
        DeadlineIndex;

    std::map<uint32_t, call> pending;
    // Only calls with a deadline; several calls may share one.
    DeadlineIndex deadlines;
    const int silentAfter;
    int timeoutsInARow;
};
