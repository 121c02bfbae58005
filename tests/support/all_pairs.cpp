#include "all_pairs.h"

#include <set>
#include <stdexcept>
#include <tuple>

namespace all_pairs {

namespace {

// A pair as (axis a, value x, axis b, value y) with a < b.
typedef std::tuple<std::size_t, int, std::size_t, int> pair_key;

std::set<pair_key> allowedPairs(const plan& p) {
    std::set<pair_key> pairs;
    for (std::size_t a = 0; a < p.sizes.size(); ++a) {
        for (std::size_t b = a + 1; b < p.sizes.size(); ++b) {
            for (int x = 0; x < p.sizes[a]; ++x) {
                for (int y = 0; y < p.sizes[b]; ++y) {
                    if (p.allowed(a, x, b, y)) pairs.insert(pair_key(a, x, b, y));
                }
            }
        }
    }
    return pairs;
}

void cover(const row& r, std::set<pair_key>& open) {
    for (std::size_t a = 0; a < r.size(); ++a) {
        for (std::size_t b = a + 1; b < r.size(); ++b) open.erase(pair_key(a, r[a], b, r[b]));
    }
}

// Fills the free axes of r one after the other, each with the allowed value that
// covers the most open pairs with the values already set (the lowest on a tie).
void complete(const plan& p, row& r, const std::set<pair_key>& open) {
    for (std::size_t a = 0; a < r.size(); ++a) {
        if (r[a] != kFree) continue;
        int best = kFree;
        int bestGain = -1;
        for (int x = 0; x < p.sizes[a]; ++x) {
            r[a] = x;
            if (!p.allowed(r)) continue;
            int gain = 0;
            for (std::size_t b = 0; b < r.size(); ++b) {
                if (b == a || r[b] == kFree) continue;
                const pair_key k = a < b ? pair_key(a, x, b, r[b]) : pair_key(b, r[b], a, x);
                gain += open.count(k) ? 1 : 0;
            }
            if (gain > bestGain) {
                best = x;
                bestGain = gain;
            }
        }
        r[a] = best;
        if (best == kFree) throw std::logic_error("all_pairs: a row cannot be completed");
    }
}

}  // namespace

bool plan::allowed(std::size_t a, int x, std::size_t b, int y) const {
    for (const auto& f : forbidden) {
        if ((f.first.axis == a && f.first.index == x && f.second.axis == b &&
             f.second.index == y) ||
            (f.first.axis == b && f.first.index == y && f.second.axis == a &&
             f.second.index == x)) {
            return false;
        }
    }
    return true;
}

bool plan::allowed(const row& r) const {
    for (std::size_t a = 0; a < r.size(); ++a) {
        for (std::size_t b = a + 1; b < r.size(); ++b) {
            if (r[a] != kFree && r[b] != kFree && !allowed(a, r[a], b, r[b])) return false;
        }
    }
    return true;
}

std::vector<row> generate(const plan& p, const std::vector<row>& seeds) {
    std::set<pair_key> open = allowedPairs(p);
    std::vector<row> rows;
    for (row r : seeds) {
        r.resize(p.sizes.size(), kFree);
        if (!p.allowed(r)) continue;
        complete(p, r, open);
        cover(r, open);
        rows.push_back(r);
    }
    while (!open.empty()) {
        // The first open pair starts the row, so that each row covers at least it.
        const pair_key first = *open.begin();
        row r(p.sizes.size(), kFree);
        r[std::get<0>(first)] = std::get<1>(first);
        r[std::get<2>(first)] = std::get<3>(first);
        complete(p, r, open);
        cover(r, open);
        rows.push_back(r);
    }
    return rows;
}

std::vector<row> product(const plan& p) {
    std::vector<row> rows;
    if (p.sizes.empty()) return rows;
    row r(p.sizes.size(), 0);
    for (;;) {
        if (p.allowed(r)) rows.push_back(r);
        std::size_t a = r.size();
        while (a > 0 && ++r[a - 1] == p.sizes[a - 1]) r[--a] = 0;
        if (a == 0) return rows;
    }
}

std::vector<std::pair<value, value>> uncovered(const plan& p, const std::vector<row>& rows) {
    std::set<pair_key> open = allowedPairs(p);
    for (const row& r : rows) cover(r, open);
    std::vector<std::pair<value, value>> left;
    for (const pair_key& k : open) {
        left.push_back(
            {value{std::get<0>(k), std::get<1>(k)}, value{std::get<2>(k), std::get<3>(k)}});
    }
    return left;
}

}  // namespace all_pairs
