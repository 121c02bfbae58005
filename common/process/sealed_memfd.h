#pragma once

#include <cstddef>
#include <string>

// A block of bytes handed to the next instance as a file that cannot change: a memfd
// (memfd_create) with its bytes written, then sealed against writes, growth and
// shrinking (F_SEAL_WRITE, F_SEAL_GROW, F_SEAL_SHRINK, F_SEAL_SEAL). Whoever holds it
// meanwhile (the service manager's store, the supervisor) can read it, not alter it.
class sealed_memfd {
public:
    // A new sealed memfd named name holding bytes, or -1 with the reason in error.
    static int create(const std::string& name, const std::string& bytes, std::string& error);
    // Reads the whole of a memfd made by create. Refuses a descriptor that is no
    // memfd sealed against writes (so the bytes read are the bytes written) or that is
    // larger than maxBytes.
    static bool read(int fd, std::size_t maxBytes, std::string& bytes, std::string& error);
};
