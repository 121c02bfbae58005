// The pairwise generator behind the tunnel road matrix: its rows must hold every
// allowed pair and no forbidden one, or a matrix row silently stops testing a road.

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <tuple>

#include "all_pairs.h"

namespace {

using all_pairs::plan;
using all_pairs::row;

// Checked here by brute force, not through the generator's own bookkeeping.
void expectPairwise(const plan& p, const std::vector<row>& rows) {
    // Each entry is lower axis, its value, higher axis, its value. Both passes keep a below b, so
    // a pair has one spelling and the lookup matches what was inserted.
    std::set<std::tuple<size_t, int, size_t, int>> seen;
    for (const row& r : rows) {
        // The width and range must hold before r[a] is used with p.sizes and p.allowed. A failed
        // ASSERT returns from this helper alone, so the calling test goes on.
        ASSERT_EQ(r.size(), p.sizes.size());
        for (size_t a = 0; a < r.size(); ++a) {
            ASSERT_GE(r[a], 0);
            ASSERT_LT(r[a], p.sizes[a]);
            for (size_t b = a + 1; b < r.size(); ++b) {
                EXPECT_TRUE(p.allowed(a, r[a], b, r[b])) << "a forbidden pair was used";
                seen.insert({a, r[a], b, r[b]});
            }
        }
    }
    for (size_t a = 0; a < p.sizes.size(); ++a) {
        for (size_t b = a + 1; b < p.sizes.size(); ++b) {
            for (int x = 0; x < p.sizes[a]; ++x) {
                for (int y = 0; y < p.sizes[b]; ++y) {
                    // Forbidden pairs are left out here because the first pass already rejects
                    // them in the rows.
                    if (!p.allowed(a, x, b, y)) continue;
                    EXPECT_TRUE(seen.count({a, x, b, y}))
                        << "axis " << a << "=" << x << " with axis " << b << "=" << y;
                }
            }
        }
    }
}

TEST(AllPairs, EveryAllowedPairIsCoveredAndNoForbiddenOneUsed) {
    const struct {
        const char* name;
        plan p;
    } cases[] = {
        {"two axes: the full product", {{3, 4}, {}}},
        {"binary axes", {{2, 2, 2, 2, 2, 2, 2}, {}}},
        {"the road matrix's shape",
         {{4, 4, 3, 2, 6, 3},
          {{{1, 3}, {0, 2}},
           {{1, 3}, {0, 3}},
           {{1, 1}, {0, 3}},
           {{2, 0}, {4, 2}},
           {{2, 0}, {5, 2}}}}},
        {"one value", {{1, 5, 1}, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<row> rows = all_pairs::generate(c.p);
        expectPairwise(c.p, rows);
        EXPECT_TRUE(all_pairs::uncovered(c.p, rows).empty());
        // The added one turns "less than" into "at most": for sizes 3 and 4 the product has 12
        // rows, and all 12 are needed to cover every pair.
        EXPECT_LT(rows.size(), all_pairs::product(c.p).size() + 1);
    }
    // Far fewer rows than the product where it matters.
    const plan wide{{4, 4, 3, 2, 6, 3}, {}};
    // The axes of 4 and 6 values alone need 24 rows, so the bound of 40 leaves room above the
    // minimum while staying far below the 1,728 of the product.
    EXPECT_LE(all_pairs::generate(wide).size(), 40u);
    EXPECT_EQ(all_pairs::product(wide).size(), 4u * 4 * 3 * 2 * 6 * 3);
}

TEST(AllPairs, SeedsComeFirstAndKeepTheirValues) {
    // Axis 0 = 2 is forbidden with axis 2 = 1. Axis 2 has just the values 0 and 1, so a row
    // starting with 2 must end in 0.
    const plan p{{3, 3, 2}, {{{0, 2}, {2, 1}}}};
    const std::vector<row> seeds = {{0, 1, all_pairs::kFree},
                                    {2, all_pairs::kFree, all_pairs::kFree},
                                    {2, 0, 1} /* forbidden: dropped */};
    const std::vector<row> rows = all_pairs::generate(p, seeds);
    // Stops the test before rows[0] and rows[1] are read from a shorter result.
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows[0][0], 0);
    EXPECT_EQ(rows[0][1], 1);
    EXPECT_EQ(rows[1][0], 2);
    EXPECT_EQ(rows[1][2], 0) << "the one value allowed with axis 0 = 2";
    for (const row& r : rows) EXPECT_NE(r, (row{2, 0, 1}));
    expectPairwise(p, rows);
    EXPECT_EQ(rows, all_pairs::generate(p, seeds)) << "the same plan, the same rows";
}

TEST(AllPairs, ARowThatCannotBeCompletedIsAnError) {
    // Axis 1 has no value allowed beside axis 0 = 0.
    const plan p{{1, 2}, {{{0, 0}, {1, 0}}, {{0, 0}, {1, 1}}}};
    // The seed fixes axis 0 at 0, and both values of axis 1 are forbidden beside it, so the free
    // place can't be filled.
    EXPECT_THROW(all_pairs::generate(p, {{0, all_pairs::kFree}}), std::logic_error);
    // Both candidate rows, {0, 0} and {0, 1}, are forbidden, which gives an empty product and no
    // exception.
    EXPECT_TRUE(all_pairs::product(p).empty());
}

}  // namespace
