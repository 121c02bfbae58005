#include "rpc/call_table.h"

call_table::call_table(int silentAfter_) : silentAfter(silentAfter_), timeoutsInARow(0) {}

void call_table::add(uint32_t seq, const call& c, int64_t deadline) {
    pending[seq] = c;
    deadlines.right.erase(seq);
    if (deadline != -1) deadlines.insert(DeadlineIndex::value_type(deadline, seq));
}

bool call_table::take(uint32_t seq, call& out) {
    deadlines.right.erase(seq);
    auto it = pending.find(seq);
    if (it == pending.end()) return false;
    out = std::move(it->second);
    pending.erase(it);
    return true;
}

call_table::call_list call_table::takeExpired(int64_t now) {
    call_list due;
    while (!deadlines.empty()) {
        auto earliest = deadlines.left.begin();
        if (earliest->first > now) break;
        const uint32_t seq = earliest->second;
        deadlines.left.erase(earliest);
        auto it = pending.find(seq);
        if (it == pending.end()) continue;
        due.emplace_back(seq, std::move(it->second));
        pending.erase(it);
        ++timeoutsInARow;
    }
    return due;
}

call_table::call_list call_table::takeAll() {
    call_list all;
    all.reserve(pending.size());
    for (auto& entry : pending) all.emplace_back(entry.first, std::move(entry.second));
    pending.clear();
    deadlines.clear();
    return all;
}
