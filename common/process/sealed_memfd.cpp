#include "process/sealed_memfd.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

const int kSeals = F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL;

std::string failed(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

int sealed_memfd::create(const std::string& name, const std::string& bytes, std::string& error) {
    const int fd = ::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
        error = failed("memfd_create");
        return -1;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                                   static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = failed("write to memfd");
            ::close(fd);
            return -1;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fcntl(fd, F_ADD_SEALS, kSeals) != 0) {
        error = failed("seal memfd");
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sealed_memfd::read(int fd, std::size_t maxBytes, std::string& bytes, std::string& error) {
    const int seals = ::fcntl(fd, F_GET_SEALS);
    if (seals < 0) {
        error = "not a memfd";
        return false;
    }
    if ((seals & F_SEAL_WRITE) == 0 || (seals & F_SEAL_SHRINK) == 0 ||
        (seals & F_SEAL_GROW) == 0) {
        error = "memfd not sealed";
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = failed("fstat");
        return false;
    }
    if (st.st_size < 0 || static_cast<std::size_t>(st.st_size) > maxBytes) {
        error = "memfd of " + std::to_string(st.st_size) + " bytes is larger than " +
                std::to_string(maxBytes);
        return false;
    }
    bytes.assign(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n =
            ::pread(fd, &bytes[done], bytes.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = failed("read memfd");
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}
