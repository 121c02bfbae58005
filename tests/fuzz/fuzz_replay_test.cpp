// Every stored fuzz input (the seed corpora and the cases that once crashed a target)
// through the fuzz targets' bodies in the ordinary build, so that each stays a
// regression case here and under the sanitizer builds.

#include "fuzz_targets.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Target {
    const char* name;  // folder under fuzz/corpus
    int (*body)(const uint8_t*, size_t);
};

const Target kTargets[] = {
    {"config", fuzz_config},
    {"relay_answer", fuzz_relay_answer},
    {"gate_frames", fuzz_gate_frames},
    {"control_frame", fuzz_control_frame},
    {"handover_state", fuzz_handover_state},
};

TEST(FuzzReplay, EveryStoredInputPassesItsTarget) {
    for (const Target& t : kTargets) {
        const std::filesystem::path dir =
            std::filesystem::path(CLIENT_SOURCE_DIR) / "fuzz/corpus" / t.name;
        std::size_t replayed = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            std::ifstream in(entry.path(), std::ios::binary);
            const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
            // A failing input aborts the process; this line then names it.
            std::fprintf(stderr, "replay %s\n", entry.path().c_str());
            EXPECT_EQ(t.body(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
            ++replayed;
        }
        EXPECT_GT(replayed, 0u) << "no stored inputs for " << t.name;
    }
}

}  // namespace
