#pragma once

// A small greedy all-pairs (pairwise) generator: rows of a test matrix in which every
// pair of values of any two axes shows up at least once, with far fewer rows than the
// full product. Pairs that cannot meet (a close_notify on a plain link) are declared
// forbidden: no row holds one, and none is required.
//
// Rows are vectors of value indices, one per axis. Deterministic: the same axes,
// forbidden pairs and seeds give the same rows, so a failing row keeps its name.

#include <cstddef>
#include <vector>

namespace all_pairs {

typedef std::vector<int> row;
// A row value not chosen yet (in seeds).
constexpr int kFree = -1;

struct value {
    std::size_t axis;
    int index;
};

struct plan {
    std::vector<int> sizes;  // values per axis
    // Pairs of values that no row may hold together.
    std::vector<std::pair<value, value>> forbidden;

    bool allowed(std::size_t a, int x, std::size_t b, int y) const;
    // A (partial) row holds no forbidden pair.
    bool allowed(const row& r) const;
};

// Seeds first (their free values completed greedily), then rows until every allowed
// pair is covered. Throws std::logic_error when a row cannot be completed without a
// forbidden pair.
std::vector<row> generate(const plan& p, const std::vector<row>& seeds = {});

// Every allowed row of the full product, in lexicographic order.
std::vector<row> product(const plan& p);

// The allowed pairs that rows leave uncovered (empty when the rows are pairwise).
std::vector<std::pair<value, value>> uncovered(const plan& p, const std::vector<row>& rows);

}  // namespace all_pairs
