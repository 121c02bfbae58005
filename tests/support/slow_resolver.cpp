#include "slow_resolver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "test_names.h"

namespace {

// An address of this process's own in 127/8, from its pid: copies of a test that run
// at once (several checkouts on one machine) each bind port 53 of their own.
const std::string& ownAddress() {
    static const std::string address = [] {
        const unsigned pid = static_cast<unsigned>(::getpid());
        return "127." + std::to_string(53 + ((pid >> 16) & 0x3f)) + "." +
               std::to_string((pid >> 8) & 0xff) + "." + std::to_string(pid & 0xff);
    }();
    return address;
}

std::string& failure() {
    static std::string why = "the private resolv.conf was never mounted";
    return why;
}

bool mountResolvConf() {
    std::string why;
    if (!test_names::install()) {
        test_names::available(why);
        failure() = why;
        return false;
    }
    char path[] = "/tmp/client-test-resolv-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        failure() = std::string("mkstemp: ") + std::strerror(errno);
        return false;
    }
    // One try, with a bound well above any delay a test asks for.
    const std::string text =
        "nameserver " + ownAddress() + "\noptions timeout:5 attempts:1\n";
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    const bool mounted = written && mount(path, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
    const int error = errno;
    unlink(path);
    if (!mounted) {
        failure() = std::string("bind-mounting the test resolv.conf: ") + std::strerror(error);
        return false;
    }
    failure().clear();
    return true;
}

// The name asked in a query (labels joined with dots, lower case); empty when the
// query does not parse. *end is the offset just past the question's type and class.
std::string questionOf(const std::string& q, std::size_t* end, unsigned* type) {
    std::string out;
    std::size_t i = 12;
    while (i < q.size()) {
        const unsigned len = static_cast<unsigned char>(q[i]);
        if (len == 0) break;
        if (len > 63 || i + 1 + len > q.size()) return "";
        if (!out.empty()) out += '.';
        for (std::size_t k = 0; k < len; ++k) out += static_cast<char>(std::tolower(q[i + 1 + k]));
        i += 1 + len;
    }
    if (i + 5 > q.size()) return "";
    *type = (static_cast<unsigned char>(q[i + 1]) << 8) | static_cast<unsigned char>(q[i + 2]);
    *end = i + 5;
    return out;
}

}  // namespace

bool slow_resolver::install() {
    static const bool done = mountResolvConf();
    return done;
}

bool slow_resolver::available(std::string& why) {
    why = failure();
    return install();
}

slow_resolver::slow_resolver(std::chrono::milliseconds delay_) : delay(delay_), fd(-1) {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    inet_pton(AF_INET, ownAddress().c_str(), &addr.sin_addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        throw std::runtime_error("slow_resolver: cannot bind " + ownAddress() +
                                 ":53: " + std::strerror(errno));
    }
    reader = std::thread([this] { readLoop(); });
}

slow_resolver::~slow_resolver() {
    stopping = true;
    ::shutdown(fd, SHUT_RDWR);
    reader.join();
    for (auto& t : answering) t.join();
    ::close(fd);
}

int slow_resolver::questions(const std::string& name_) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = asked.find(name_);
    return it == asked.end() ? 0 : it->second;
}

void slow_resolver::readLoop() {
    char buf[512];
    for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        const ssize_t n =
            ::recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (stopping) return;
        if (n < 12) continue;
        std::string query(buf, static_cast<std::size_t>(n));
        std::string peer(reinterpret_cast<const char*>(&from), len);
        std::lock_guard<std::mutex> lock(mutex);
        answering.emplace_back([this, query, peer] { answer(query, peer); });
    }
}

void slow_resolver::answer(std::string q, std::string peer) {
    std::size_t end = 0;
    unsigned type = 0;
    const std::string asked_ = questionOf(q, &end, &type);
    if (asked_.empty()) return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++asked[asked_];
    }
    std::this_thread::sleep_for(delay);
    if (stopping) return;
    const bool ours = asked_ == name;
    const bool withAddress = ours && type == 1;  // A
    std::string r = q.substr(0, end);
    r[2] = static_cast<char>(0x84 | (q[2] & 0x01));  // a response, authoritative, RD copied
    r[3] = static_cast<char>(ours ? 0x80 : 0x83);    // recursion available; NOERROR or NXDOMAIN
    r[6] = 0;
    r[7] = withAddress ? 1 : 0;  // answers
    r[8] = r[9] = r[10] = r[11] = 0;
    if (withAddress) {
        // The name by pointer to the question, type A, class IN, TTL 30, 4 bytes.
        const unsigned char rr[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 30, 0, 4, 127, 0, 0, 1};
        r.append(reinterpret_cast<const char*>(rr), sizeof(rr));
    }
    ::sendto(fd, r.data(), r.size(), 0, reinterpret_cast<const sockaddr*>(peer.data()),
             static_cast<socklen_t>(peer.size()));
}
