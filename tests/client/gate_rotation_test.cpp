#include "gate_rotation.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

typedef gate_rotation::clock clock;

std::vector<gate_endpoint> threeGates() {
    return {{"gate-a", 7777}, {"10.0.0.2", 7778}, {"2001:db8::3", 7779}};
}

// One step of a scenario: what happened at which second, and where the rotation then
// stands.
struct Step {
    enum What { fail, refuse, login, probe_fail, returned } what;
    int atSec;
    std::size_t expectIndex;
    bool expectMoved;  // fail and refuse only
};

struct Scenario {
    const char* name;
    std::vector<Step> steps;
};

// For the test's name in ctest (not the struct's bytes).
void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

class RotationScenarios : public ::testing::TestWithParam<Scenario> {};

TEST_P(RotationScenarios, MovesAsTheRulesSay) {
    const clock::time_point t0 = clock::now();
    gate_rotation r(threeGates(), 300s);
    for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
        const Step& s = GetParam().steps[i];
        const clock::time_point now = t0 + std::chrono::seconds(s.atSec);
        bool moved = false;
        switch (s.what) {
            case Step::fail: moved = r.failed(now); break;
            case Step::refuse: moved = r.refused(now); break;
            case Step::login: r.loggedIn(); break;
            case Step::probe_fail: r.probeFailed(now); break;
            case Step::returned: r.returned(); break;
        }
        EXPECT_EQ(r.index(), s.expectIndex) << "step " << i;
        if (s.what == Step::fail || s.what == Step::refuse) {
            EXPECT_EQ(moved, s.expectMoved) << "step " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RotationScenarios,
    ::testing::Values(
        // Three failed connects in a row, not two, move on; the list wraps.
        Scenario{"ThreeFailuresMoveAndWrap",
                 {{Step::fail, 0, 0, false}, {Step::fail, 1, 0, false}, {Step::fail, 2, 1, true},
                  {Step::fail, 2, 1, false}, {Step::fail, 3, 1, false}, {Step::fail, 4, 2, true},
                  {Step::fail, 4, 2, false}, {Step::fail, 5, 2, false}, {Step::fail, 6, 0, true}}},
        // A login between failures starts the count again: a link that was up moves on
        // only after failing three times in a row.
        Scenario{"LoginResetsTheCount",
                 {{Step::fail, 0, 0, false}, {Step::fail, 1, 0, false}, {Step::login, 2, 0, false},
                  {Step::fail, 10, 0, false}, {Step::fail, 11, 0, false}, {Step::fail, 12, 1, true}}},
        // A refusal for now moves at once, and the count on the next gate starts afresh.
        Scenario{"RefusalMovesAtOnce",
                 {{Step::fail, 0, 0, false}, {Step::refuse, 1, 1, true}, {Step::fail, 2, 1, false},
                  {Step::fail, 3, 1, false}, {Step::refuse, 4, 2, true}, {Step::refuse, 5, 0, true}}},
        // Back on the primary by a probe: the next failures count there.
        Scenario{"ReturnThenFailAgain",
                 {{Step::refuse, 0, 1, true}, {Step::login, 0, 1, false}, {Step::returned, 300, 0, false},
                  {Step::fail, 301, 0, false}, {Step::fail, 302, 0, false}, {Step::fail, 303, 1, true}}}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

TEST(GateRotation, PrimaryProbeEveryIntervalWhileOnAFallback) {
    const clock::time_point t0 = clock::now();
    gate_rotation r(threeGates(), 300s);
    EXPECT_EQ(r.probeAt(), clock::time_point::max());  // on the primary: nothing to probe
    r.refused(t0);
    r.loggedIn();
    EXPECT_EQ(r.probeAt(), t0 + 300s);
    r.probeFailed(t0 + 300s);
    EXPECT_EQ(r.probeAt(), t0 + 600s);
    // Moving on to another fallback starts the interval from the move.
    r.refused(t0 + 400s);
    EXPECT_EQ(r.index(), 2u);
    EXPECT_EQ(r.probeAt(), t0 + 700s);
    // Wrapping round to the primary ends the probing.
    r.refused(t0 + 500s);
    EXPECT_TRUE(r.onPrimary());
    EXPECT_EQ(r.probeAt(), clock::time_point::max());
    r.refused(t0 + 600s);
    r.returned();
    EXPECT_TRUE(r.onPrimary());
    EXPECT_EQ(r.probeAt(), clock::time_point::max());
    EXPECT_EQ(r.changes(), 5u);  // four moves and a return
}

TEST(GateRotation, ExhaustedOnceEveryGateHadItsTurnSinceTheLastLogin) {
    const clock::time_point t0 = clock::now();
    gate_rotation r(threeGates(), 300s);
    for (int i = 0; i < 2; ++i) r.refused(t0);
    EXPECT_FALSE(r.exhausted());
    r.refused(t0);
    EXPECT_TRUE(r.exhausted());
    r.loggedIn();
    EXPECT_FALSE(r.exhausted());
}

TEST(GateRotation, ASingleGateNeverMoves) {
    const clock::time_point t0 = clock::now();
    gate_rotation r({{"gate-a", 7777}});
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(r.failed(t0));
    EXPECT_FALSE(r.refused(t0));
    EXPECT_FALSE(r.exhausted());
    EXPECT_EQ(r.changes(), 0u);
}

TEST(GateEndpoint, ParsesEntriesAsTheGateAddressIsGiven) {
    struct Case {
        const char* text;
        bool ok;
        std::vector<gate_endpoint> gates;
    };
    const Case cases[] = {
        {"", true, {}},
        {"gate-b.example:7777", true, {{"gate-b.example", 7777}}},
        {" 10.0.0.2:1 , [2001:db8::3]:65535", true, {{"10.0.0.2", 1}, {"2001:db8::3", 65535}}},
        {"gate-b:0", false, {}},
        {"gate-b:65536", false, {}},
        {"gate-b", false, {}},
        {"gate-b:77x", false, {}},
        {"2001:db8::3:7777", false, {}},  // IPv6 without brackets
        {"[10.0.0.2]:7777", false, {}},
        {"gate b:7777", false, {}},
        {"gate-b:7777,", false, {}},  // an empty entry
        {":7777", false, {}},
    };
    for (const Case& c : cases) {
        std::vector<gate_endpoint> out;
        std::string why;
        EXPECT_EQ(gate_endpoint::parseList(c.text, out, why), c.ok) << c.text << ": " << why;
        EXPECT_EQ(out, c.gates) << c.text;
        if (!c.ok) {
            EXPECT_FALSE(why.empty()) << c.text;
        }
    }
    EXPECT_EQ(gate_endpoint({"2001:db8::3", 7779}).text(), "[2001:db8::3]:7779");
}

}  // namespace
