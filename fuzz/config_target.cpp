#include "fuzz_targets.h"

#include <cstdlib>
#include <string>

#include <unistd.h>

#include "client_config.h"

namespace {

// One scratch file per process, rewritten for every input: the loader reads a path.
const std::string& scratchPath() {
    static const std::string path = [] {
        // In memory where there is a tmpfs: a disk-backed file costs most of each run.
        std::string pattern = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        pattern += "/client-conf-fuzz-XXXXXX";
        const int fd = ::mkstemp(&pattern[0]);
        if (fd < 0) std::abort();
        ::close(fd);
        return pattern;
    }();
    static const bool removedAtExit = [] {
        return std::atexit([] { ::unlink(scratchPath().c_str()); }) == 0;
    }();
    (void)removedAtExit;
    return path;
}

}  // namespace

int fuzz_config(const uint8_t* data, size_t size) {
    const std::string& path = scratchPath();
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
    client_config config;
    if (config.initConfig(path)) {
        // A loaded configuration names its gate port as a number, whatever the text.
        volatile int port = config.gatesvrport;
        (void)port;
    } else if (config.last_error.empty()) {
        std::abort();  // a refusal always says why
    }
    return 0;
}
