#include "tunnel/tunnel_handover.h"

#include <unistd.h>

#include <chrono>
#include <vector>

#include "log/loghelper.h"
#include "process/fd_store_client.h"
#include "process/inherited_fds.h"
#include "process/sealed_memfd.h"
#include "tunnel/handover_state.h"
#include "tunnel/local_relay_mgr.h"

using loghelper::kv;

const char* const tunnel_handover::kStateName = "state";

namespace {

// The largest state read back: far beyond the biggest table the limits allow in
// practice (a million tunnels of short keys), small enough to read at a start.
const std::size_t kMaxStateBytes = 256u << 20;

// How long the stop waits for connections accepted just before it to become tunnels:
// a flag from the gate and the relay's handshake take milliseconds; a gate that does
// not answer must not hold a restart for long.
const std::chrono::milliseconds kSettleLimit(2000);

}  // namespace

std::string tunnel_handover::portName(int listenport) {
    return "port-" + std::to_string(listenport);
}

// systemd hands the names to the next start in one variable, LISTEN_FDNAMES, and
// exec refuses a variable longer than 128 KiB (MAX_ARG_STRLEN): a start with names
// like "t12345-l" would fail outright beyond about 8,000 tunnels. One to three
// characters of a 64-letter alphabet name 266,304 descriptors, and 32,768 of them
// with their separators take 127 KB; no name of three characters or fewer is a
// port's or the state's.
std::string tunnel_handover::tunnelName(std::size_t n) {
    static const char kLetters[] =
        "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_.";
    const std::size_t base = sizeof(kLetters) - 1;
    std::string name;
    // Bijective numbering: every length is used in full before the next one begins.
    for (std::size_t rest = n + 1; rest > 0; rest = (rest - 1) / base) {
        name.insert(name.begin(), kLetters[(rest - 1) % base]);
    }
    return name;
}

tunnel_handover::outcome tunnel_handover::handOver(local_relay_mgr& mgr, fd_store_client& store) {
    outcome result;
    const auto began = std::chrono::steady_clock::now();
    if (!store.usable() || store.room() < 2) {
        result.error = "no store, or no room in it";
        return result;
    }
    // Connections accepted just before the stop become tunnels first, so that they are
    // carried too; a gate that does not answer within the limit does not hold the stop.
    const std::size_t unsettled = mgr.settleForHandover(kSettleLimit);
    // One slot stays for the state, which goes last: it names only what the store took.
    local_relay_mgr::frozen frozen = mgr.freezeForHandover(store.room() - 1);
    result.unsettled = unsettled;
    result.notCarried = frozen.notCarried;
    result.leftOut = frozen.leftOut;

    handover_state state;
    std::string error;
    // Names already sent for a tunnel whose other descriptors then failed: the store
    // must not keep those alone.
    const auto forget = [&store](const std::vector<std::string>& names) {
        std::string ignored;
        for (const std::string& name : names) store.remove(name, ignored);
    };
    for (frozen_port& port : frozen.ports) {
        const std::string name = portName(port.listenport);
        if (!store.store(name, port.fd, error)) {
            LOG_STMT(Error, "") << "handOver|" << kv("fdname", name) << kv("err", error)
                                << kv("msg", "port not handed over");
            continue;
        }
        state.ports.push_back(
            {port.listenport, port.user, port.targetIp, port.targetPort, name});
    }
    std::size_t n = 0;
    for (frozen_tunnel& t : frozen.tunnels) {
        handover_state::tunnel entry;
        entry.key = t.key;
        entry.connflag = t.connflag;
        entry.user = t.user;
        entry.listenport = t.listenport;
        entry.relay = t.relay;
        entry.ageMs = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(t.age).count());
        entry.toRelay.bytes = t.toRelayBytes;
        entry.toRelay.spliced = t.toRelaySpliced;
        entry.fromRelay.bytes = t.fromRelayBytes;
        entry.fromRelay.spliced = t.fromRelaySpliced;
        entry.localName = tunnelName(n++);
        entry.relayName = tunnelName(n++);
        if (t.toRelayPipe >= 0) entry.toRelay.pipeName = tunnelName(n++);
        if (t.fromRelayPipe >= 0) entry.fromRelay.pipeName = tunnelName(n++);
        std::vector<std::string> sent;
        bool whole = true;
        for (const auto& part : {std::make_pair(entry.localName, t.localFd),
                                 std::make_pair(entry.relayName, t.relayFd),
                                 std::make_pair(entry.toRelay.pipeName, t.toRelayPipe),
                                 std::make_pair(entry.fromRelay.pipeName, t.fromRelayPipe)}) {
            if (part.second < 0) continue;
            if (!store.store(part.first, part.second, error)) {
                whole = false;
                break;
            }
            sent.push_back(part.first);
        }
        if (!whole) {
            // Its sockets close here with SO_LINGER 0: both ends see a reset.
            forget(sent);
            ++result.leftOut;
            LOG_STMT(Error, t.key) << "handOver|" << kv("err", error)
                                   << kv("msg", "tunnel not handed over, reset");
            continue;
        }
        state.tunnels.push_back(std::move(entry));
    }

    const int memfd = sealed_memfd::create("client-handover", state.encode(), error);
    if (memfd < 0 || !store.store(kStateName, memfd, error)) {
        if (memfd >= 0) ::close(memfd);
        // Without its state nothing can be taken back: the store must not keep the
        // sockets either (the next instance closes what it cannot name, yet a store
        // that is never read again would hold them open).
        for (const auto& p : state.ports) forget({p.fdName});
        for (const auto& t : state.tunnels) {
            forget({t.localName, t.relayName, t.toRelay.pipeName, t.fromRelay.pipeName});
        }
        result.error = "state not handed over: " + error;
        LOG_STMT(Error, "") << "handOver|" << kv("err", error) << kv("msg", "state not handed over");
        return result;
    }
    ::close(memfd);
    result.ok = true;
    result.ports = state.ports.size();
    result.tunnels = state.tunnels.size();
    result.descriptors = store.stored();
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - began);
    if (result.leftOut > 0) {
        // Not silent: these tunnels end at this stop although a restart was meant.
        LOG_STMT(Warn, "") << "handOver|" << kv("left_out", result.leftOut)
                           << kv("limit", store.limit())
                           << kv("msg", "tunnels beyond the store's limit end at the stop");
    }
    LOG_STMT(Info, "") << "handOver|" << kv("ports", result.ports)
                       << kv("tunnels", result.tunnels) << kv("left_out", result.leftOut)
                       << kv("not_carried", result.notCarried)
                       << kv("unsettled", result.unsettled)
                       << kv("fds", result.descriptors) << kv("us", took.count())
                       << kv("msg", "ok");
    return result;
}

tunnel_handover::outcome tunnel_handover::takeBack(local_relay_mgr& mgr, inherited_fds& from,
                                                   fd_store_client* remover) {
    outcome result;
    const auto began = std::chrono::steady_clock::now();
    // Every name goes out of the store, taken back or not: a socket the store kept
    // would never end for its peer.
    const std::vector<std::string> inherited = from.names();
    const auto removeAll = [&] {
        if (!remover) return;
        std::string error;
        for (const std::string& name : inherited) {
            if (!remover->remove(name, error)) {
                LOG_STMT(Warn, "") << "takeBack|" << kv("fdname", name) << kv("err", error)
                                   << kv("msg", "not removed from the store");
            }
        }
    };

    std::string error;
    std::string bytes;
    handover_state state;
    const int stateFd = from.take(kStateName);
    const bool read = stateFd >= 0 && sealed_memfd::read(stateFd, kMaxStateBytes, bytes, error);
    if (stateFd < 0) error = "no state among the inherited descriptors";
    if (stateFd >= 0) ::close(stateFd);
    if (!read || !handover_state::decode(bytes, state, error)) {
        // The tunnels' sockets close with SO_LINGER 0: their peers see a reset.
        const std::vector<std::string> closed = from.closeUnclaimed();
        removeAll();
        result.error = error;
        LOG_STMT(Error, "") << "takeBack|" << kv("err", error) << kv("closed", closed.size())
                            << kv("msg", "state refused, inherited descriptors closed");
        return result;
    }

    for (const handover_state::port& p : state.ports) {
        const int fd = from.take(p.fdName);
        if (fd < 0) {
            LOG_STMT(Error, "") << "takeBack|" << kv("fdname", p.fdName)
                                << kv("msg", "port's descriptor missing");
            continue;
        }
        if (!mgr.adoptListen(fd, p.listenport, p.user, LocalTarget{p.targetIp, p.targetPort},
                             error)) {
            ::close(fd);
            LOG_STMT(Error, "") << "takeBack|" << kv("fdname", p.fdName)
                                << kv("listenport", p.listenport) << kv("err", error)
                                << kv("msg", "port closed");
            continue;
        }
        ++result.ports;
    }
    for (const handover_state::tunnel& entry : state.tunnels) {
        frozen_tunnel t;
        t.key = entry.key;
        t.connflag = entry.connflag;
        t.user = entry.user;
        t.listenport = entry.listenport;
        t.relay = entry.relay;
        t.age = std::chrono::milliseconds(entry.ageMs);
        t.toRelayBytes = entry.toRelay.bytes;
        t.fromRelayBytes = entry.fromRelay.bytes;
        t.toRelaySpliced = entry.toRelay.spliced;
        t.fromRelaySpliced = entry.fromRelay.spliced;
        t.localFd = from.take(entry.localName);
        t.relayFd = from.take(entry.relayName);
        if (!entry.toRelay.pipeName.empty()) t.toRelayPipe = from.take(entry.toRelay.pipeName);
        if (!entry.fromRelay.pipeName.empty()) {
            t.fromRelayPipe = from.take(entry.fromRelay.pipeName);
        }
        const bool pipesThere = (entry.toRelay.pipeName.empty() || t.toRelayPipe >= 0) &&
                                (entry.fromRelay.pipeName.empty() || t.fromRelayPipe >= 0);
        if (!pipesThere) error = "a pipe's descriptor missing";
        if (!pipesThere || !mgr.resumeTunnel(t, error)) {
            // What came of it closes with t: a reset at both ends.
            ++result.leftOut;
            LOG_STMT(Error, entry.key) << "takeBack|" << kv("err", error)
                                       << kv("msg", "tunnel not resumed, reset");
            continue;
        }
        ++result.tunnels;
    }
    const std::vector<std::string> closed = from.closeUnclaimed();
    for (const std::string& name : closed) {
        LOG_STMT(Error, "") << "takeBack|" << kv("fdname", name)
                            << kv("msg", "inherited descriptor not in the state, closed");
    }
    removeAll();
    result.ok = true;
    result.descriptors = inherited.size();
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - began);
    LOG_STMT(Info, "") << "takeBack|" << kv("ports", result.ports)
                       << kv("tunnels", result.tunnels) << kv("not_resumed", result.leftOut)
                       << kv("fds", result.descriptors) << kv("us", took.count())
                       << kv("msg", "ok");
    return result;
}
