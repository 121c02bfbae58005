// The libFuzzer entry of one target; FUZZ_ENTRY names its function in fuzz_targets.h.

#include "fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return FUZZ_ENTRY(data, size);
}
