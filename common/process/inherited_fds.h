#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

// The descriptors a previous instance left for this one: from the service manager
// (LISTEN_PID, LISTEN_FDS, LISTEN_FDNAMES, the descriptors from 3 on, as
// sd_listen_fds_with_names reads them) or given directly (the client's own
// supervisor). Each is handed out once by its name; whatever nobody claims is closed
// when this object goes (or by closeUnclaimed), so that nothing inherited stays open
// by accident: a frozen tunnel's socket kept open here would never end.
//
// Threading: one thread (the main thread at the start).
class inherited_fds {
public:
    struct entry {
        int fd = -1;
        std::string name;
    };

    inherited_fds() = default;
    // Takes ownership of the given descriptors.
    explicit inherited_fds(std::vector<entry> given);
    ~inherited_fds();

    inherited_fds(inherited_fds&& other) noexcept;
    inherited_fds& operator=(inherited_fds&& other) noexcept;
    inherited_fds(const inherited_fds&) = delete;
    inherited_fds& operator=(const inherited_fds&) = delete;

    // The service manager's descriptors. Only when LISTEN_PID names this process:
    // otherwise (a variable inherited from a parent that was the one meant) nothing is
    // taken. Each taken descriptor is set close-on-exec; the three variables are unset
    // either way, so that no child of ours mistakes them for its own. A LISTEN_FDNAMES
    // with fewer names than descriptors names the rest "unknown", as systemd does.
    // problem: why nothing was taken where the variables were set but unusable.
    static inherited_fds fromEnvironment(std::string* problem = nullptr);

    bool empty() const { return unclaimed == 0; }
    // Descriptors not yet claimed.
    std::size_t size() const { return unclaimed; }
    // The names not yet claimed, in the order they came.
    std::vector<std::string> names() const;

    // The first unclaimed descriptor named name, now the caller's; -1 when none.
    int take(const std::string& name);
    // Closes every unclaimed descriptor; returns their names.
    std::vector<std::string> closeUnclaimed();

private:
    void index();

    // In the order they came; fd -1 once claimed or closed.
    std::vector<entry> fds;
    // Where each name's descriptors are in fds: a start takes back tens of thousands.
    std::unordered_map<std::string, std::vector<std::size_t>> byName;
    std::size_t unclaimed = 0;
};
