#include "process/service_notifier.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "log/loghelper.h"

namespace {

// A whole decimal number without sign, or false.
bool readNumber(const char* text, unsigned long long& value) {
    if (text == nullptr || *text < '0' || *text > '9') return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtoull(text, &end, 10);
    return errno == 0 && *end == '\0';
}

}  // namespace

service_notifier::settings service_notifier::fromEnvironment() {
    settings s;
    if (const char* socket = std::getenv("NOTIFY_SOCKET")) s.socket = socket;
    unsigned long long usec = 0;
    unsigned long long pid = 0;
    if (readNumber(std::getenv("WATCHDOG_USEC"), usec) && usec > 0) {
        // The watchdog of another process (our parent's, say) is not ours to feed.
        const char* pidText = std::getenv("WATCHDOG_PID");
        if (pidText == nullptr ||
            (readNumber(pidText, pid) && pid == static_cast<unsigned long long>(::getpid()))) {
            s.watchdog = std::chrono::microseconds(usec);
        }
    }
    return s;
}

service_notifier::service_notifier(const settings& s) : config(s) {
    if (config.socket.empty()) return;
    const std::string& name = config.socket;
    if ((name[0] != '/' && name[0] != '@') || name.size() < 2 ||
        name.size() >= sizeof(address.sun_path)) {
        LOG_STMT(Warn, "") << "service manager|" << loghelper::kv("notify_socket", name)
                           << loghelper::kv("msg", "unusable address, no notifications");
        return;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    // An abstract name starts with a zero byte and is exactly as long as given.
    if (name[0] == '@') address.sun_path[0] = '\0';
    addressLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());

    fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0 || wakeFd < 0) {
        LOG_STMT(Warn, "") << "service manager|" << loghelper::kv("error", std::strerror(errno))
                           << loghelper::kv("msg", "no notifications");
        if (fd >= 0) ::close(fd);
        if (wakeFd >= 0) ::close(wakeFd);
        fd = wakeFd = -1;
        return;
    }
    nextWatchdog = clock::now();
    LOG_STMT(Info, "") << "service manager|" << loghelper::kv("notify_socket", name)
                       << loghelper::kv(
                              "watchdog_ms",
                              std::chrono::duration_cast<std::chrono::milliseconds>(config.watchdog)
                                  .count());
}

service_notifier::~service_notifier() {
    if (fd >= 0) ::close(fd);
    if (wakeFd >= 0) ::close(wakeFd);
}

void service_notifier::statusChanged() {
    if (wakeFd < 0) return;
    changed.store(true);
    const std::uint64_t one = 1;
    // Full only after 2^64 - 2 wake-ups nobody read: then the main thread is awake anyway.
    (void)!::write(wakeFd, &one, sizeof(one));
}

service_notifier::clock::time_point service_notifier::nextDue(clock::time_point now) const {
    clock::time_point due = clock::time_point::max();
    if (config.watchdog.count() > 0) due = nextWatchdog;
    if (changed.load()) due = std::min(due, std::max(now, lastStatusAt + config.statusInterval));
    return due;
}

void service_notifier::waitStep(std::chrono::milliseconds longest) {
    const clock::time_point now = clock::now();
    clock::time_point until = now + longest;
    if (enabled()) until = std::min(until, nextDue(now));
    // Rounded up, so that a message due in half a millisecond is not met by a busy loop.
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - now + std::chrono::microseconds(999));
    pollfd wake{wakeFd, POLLIN, 0};
    // A signal ends the wait (EINTR), as the main loop wants.
    const int n = ::poll(wakeFd >= 0 ? &wake : nullptr, wakeFd >= 0 ? 1 : 0,
                         static_cast<int>(std::max<std::chrono::milliseconds::rep>(wait.count(), 0)));
    if (n > 0 && (wake.revents & POLLIN)) {
        std::uint64_t count;
        (void)!::read(wakeFd, &count, sizeof(count));
    }
}

void service_notifier::update(clock::time_point now, bool loggedIn,
                              const std::function<std::string()>& statusText) {
    update(now, [loggedIn] { return loggedIn; }, statusText);
}

void service_notifier::update(clock::time_point now, const std::function<bool()>& loggedIn,
                              const std::function<std::string()>& statusText) {
    if (!enabled()) return;
    const auto sendReady = [&] {
        changed.store(false);
        const std::string text = withReload(statusText());
        ready = send("READY=1\nSTATUS=" + text);
        if (ready) lastStatus = text;
        lastStatusAt = now;
    };
    if (!ready && loggedIn()) {
        sendReady();
    } else if (changed.load() && now >= lastStatusAt + config.statusInterval) {
        // Cleared before the text is read: a change meanwhile is seen next time.
        changed.store(false);
        const std::string text = withReload(statusText());
        if (!ready && loggedIn()) {
            // The first login came while the text was read: READY=1 goes first, with
            // a text read after it.
            sendReady();
        } else if (text != lastStatus) {
            if (send("STATUS=" + text)) {
                lastStatus = text;
            } else {
                changed.store(true);
            }
            lastStatusAt = now;
        }
    }
    if (config.watchdog.count() > 0 && now >= nextWatchdog) {
        send("WATCHDOG=1");
        nextWatchdog = now + config.watchdog / 2;
    }
}

void service_notifier::reloading() {
    if (!enabled() || !ready) return;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const unsigned long long usec = static_cast<unsigned long long>(now.tv_sec) * 1000000ull +
                                    static_cast<unsigned long long>(now.tv_nsec) / 1000ull;
    send("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec));
}

void service_notifier::reloaded(const std::vector<std::string>& refusal) {
    std::string said;
    if (!refusal.empty()) {
        said = refusal.front();
        if (refusal.size() > 1) said += " (and " + std::to_string(refusal.size() - 1) + " more)";
    }
    if (said != reloadRefusal) {
        reloadRefusal = said;
        changed.store(true);
    }
    if (enabled() && ready) send("READY=1");
}

std::string service_notifier::withReload(const std::string& text) const {
    return reloadRefusal.empty() ? text : text + "; reload refused: " + reloadRefusal;
}

void service_notifier::stopping() {
    if (enabled()) send("STOPPING=1");
}

bool service_notifier::send(const std::string& message) {
    const ssize_t n = ::sendto(fd, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&address), addressLength);
    if (n == static_cast<ssize_t>(message.size())) return true;
    if (!sendFailureLogged) {
        sendFailureLogged = true;
        LOG_STMT(Warn, "") << "service manager|" << loghelper::kv("notify_socket", config.socket)
                           << loghelper::kv("error", std::strerror(errno))
                           << loghelper::kv("msg", "notification dropped");
    }
    return false;
}
