#include "fault_proxy.h"

#include <utility>

#include <boost/asio/post.hpp>

#include "dev_text.h"
#include "net/endpoint_text.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// "up", "down" or "both" into the two direction flags; false for anything else.
bool parseDirections(const std::string& word, bool (&dirs)[2]) {
    // Both flags are written even for an unknown word, which leaves them false, so the return
    // value alone tells a bad word from a good one.
    dirs[fault_link::up] = word == "up" || word == "both";
    dirs[fault_link::down] = word == "down" || word == "both";
    return dirs[0] || dirs[1];
}

}  // namespace

// The work guard keeps io.run() from returning while nothing is pending; stop() releases it.
fault_proxy::fault_proxy(const options& opts_, EventFunc events_)
    : opts(opts_),
      events(std::move(events_)),
      work(asio::make_work_guard(io)),
      listener(
          io, [this](tcp::socket s) { on_accept(std::move(s)); },
          [this](const std::string& line) { emit(line); }),
      running(false),
      nextId(1) {}

fault_proxy::~fault_proxy() { stop(); }

bool fault_proxy::start(std::string& error) {
    // The target is checked before the port is bound. After either failure no thread exists, so
    // stop() has nothing to do.
    if (!endpoint_text::fromParts(opts.target_ip, opts.target_port, target, error)) return false;
    if (!listener.open(opts.listen_ip, opts.listen_port, error)) return false;
    // Emitted before the I/O thread runs, so this line comes ahead of the first "accepted" line.
    emit("faultproxy listening on " + endpoint_text::format(listener.endpoint()) + " to " +
         endpoint_text::format(target));
    listener.start();
    {
        std::lock_guard<std::mutex> lock(runningMutex);
        running = true;
    }
    thread = std::thread([this] { io.run(); });
    return true;
}

void fault_proxy::stop() {
    // Not joinable means never started or already stopped, which makes a second call, or the
    // destructor after stop(), harmless.
    if (!thread.joinable()) return;
    {
        // Cleared before the closing work is posted: a command either got its function into io
        // earlier, and is still answered because run() finishes queued handlers, or is refused.
        std::lock_guard<std::mutex> lock(runningMutex);
        running = false;
    }
    asio::post(io, [this] {
        listener.close();
        // A copy, because a link that reports its end from within stop() is erased from open,
        // which would break a loop over open itself. The copy also keeps the links alive
        // meanwhile.
        const auto links = open;
        for (const auto& l : links) l.second->stop();
    });
    // Without this the join would wait forever; now run() returns once the closed sockets'
    // handlers have run.
    work.reset();
    thread.join();
    std::lock_guard<std::mutex> lock(filterMutex);
    filter.clear();
}

void fault_proxy::on_accept(tcp::socket socket) {
    const int id = nextId++;
    ++totals.accepted;
    boost::system::error_code ignored;
    // Read before the socket is moved into the link. The error overload is used because the peer
    // may already be gone, which must not throw on the I/O thread.
    const tcp::endpoint from = socket.remote_endpoint(ignored);
    auto link = std::make_shared<fault_link>(
        id, io, std::move(socket), defaults,
        [this](int done, const std::string& why, const fault_link::counts& bytes) {
            on_link_done(done, why, bytes);
        });
    // Registered before start(), so that an end reported by the link finds its entry to erase.
    open[id] = link;
    emit("accepted #" + std::to_string(id) + " from " + endpoint_text::format(from));
    link->start(target);
}

void fault_proxy::on_link_done(int id, const std::string& why, const fault_link::counts& bytes) {
    // The map's reference goes first but bytes is read afterwards, so the caller must keep
    // whatever bytes refers to alive until this returns.
    open.erase(id);
    for (int d = 0; d < 2; ++d) {
        totals.passed[d] += bytes.passed[d];
        totals.dropped[d] += bytes.dropped[d];
    }
    // Any reason that begins with "cut", such as "cut by command", counts as a cut, so the wording
    // of the reasons matters here.
    if (why.compare(0, 3, "cut") == 0) ++totals.cuts;
    emit("closed #" + std::to_string(id) + " " + why + " up=" + std::to_string(bytes.passed[0]) +
         " down=" + std::to_string(bytes.passed[1]));
}

// Must not be called on the I/O thread, which would then wait for itself. fn must not throw: the
// exception would leave io.run() instead of reaching the caller.
template <class T>
T fault_proxy::onIoThread(std::function<T()> fn) {
    // Shared, since set_value() wakes the caller, which may return while the handler is still
    // using the promise.
    auto result = std::make_shared<std::promise<T>>();
    std::future<T> answer = result->get_future();
    {
        // Test and post happen under one lock, so stop() cannot slip in between and leave a
        // function that nobody runs. The wait below is outside it, so a slow command does not hold
        // the mutex.
        std::lock_guard<std::mutex> lock(runningMutex);
        if (!running) throw std::runtime_error("proxy not running");
        asio::post(io, [fn, result] { result->set_value(fn()); });
    }
    return answer.get();
}

// ---- commands -----------------------------------------------------------------

std::string fault_proxy::execute(const std::string& line) {
    std::vector<std::string> words = dev_text::splitWords(line);
    if (words.empty()) return "";
    const std::string verb = words[0];
    selection which;
    // A trailing "#7" selects link 7 and is removed, so the word counts tested below are the same
    // with or without it. A lone "#" is left as an ordinary word.
    if (words.size() > 1 && words.back().size() > 1 && words.back()[0] == '#') {
        long id = 0;
        // The upper bound keeps the number within int for the cast below.
        if (!dev_text::parseNumber(words.back().substr(1), 1, 1 << 30, id)) {
            return "error bad link " + words.back();
        }
        which.all = false;
        which.id = static_cast<int>(id);
        words.pop_back();
    }
    try {
        // Handled before the post because it calls onIoThread() itself and would deadlock inside
        // the function below.
        if (verb == "blackhole" && words.size() == 1) return blackhole(which);
        return onIoThread<std::string>([this, verb, words, which]() -> std::string {
            if (verb == "stats" && words.size() == 1) return statsLine();
            if (verb == "target" && words.size() == 2 && which.all) {
                long port = 0;
                if (!dev_text::parseNumber(words[1], 1, 65535, port)) return "error bad port";
                // Links already open keep their server: a server moved, not a cut.
                target = boost::asio::ip::tcp::endpoint(target.address(),
                                                        static_cast<unsigned short>(port));
                return "ok target " + endpoint_text::format(target);
            }
            if (verb == "delay" && words.size() == 2) {
                long ms = 0;
                if (!dev_text::parseNumber(words[1], 0, 3600000, ms)) return "error bad delay";
                return editFaults(which, verb, [ms](fault_link::faults& f) {
                    f.delay = std::chrono::milliseconds(ms);
                });
            }
            // Flags are only switched on here: "pause up" followed by "pause down" pauses both
            // directions, and no direction means both.
            if ((verb == "pause" || verb == "drop") && words.size() <= 2) {
                bool dirs[2];
                if (!parseDirections(words.size() == 2 ? words[1] : "both", dirs)) {
                    return "error expected up, down or both";
                }
                const bool pause = verb == "pause";
                return editFaults(which, verb, [dirs, pause](fault_link::faults& f) {
                    for (int d = 0; d < 2; ++d) {
                        if (!dirs[d]) continue;
                        (pause ? f.paused[d] : f.drop[d]) = true;
                    }
                });
            }
            if (verb == "resume" && words.size() == 1) {
                return editFaults(which, verb,
                                  [](fault_link::faults& f) { f.paused[0] = f.paused[1] = false; });
            }
            if (verb == "pass" && words.size() == 1) {
                return editFaults(which, verb,
                                  [](fault_link::faults& f) { f = fault_link::faults(); });
            }
            // Three words, as in "cut fin up", match neither form and end as an unknown command.
            if (verb == "cut" && (words.size() == 2 || words.size() == 4)) {
                fault_link::cut_mode how;
                if (words[1] == "fin") {
                    how = fault_link::cut_mode::fin;
                } else if (words[1] == "rst") {
                    how = fault_link::cut_mode::rst;
                } else {
                    return "error expected fin or rst";
                }
                if (words.size() == 2) return cutNow(which, how);
                long at = 0;
                const int d = words[2] == "up" ? 0 : words[2] == "down" ? 1 : -1;
                if (d < 0 || !dev_text::parseNumber(words[3], 0, 1L << 50, at)) {
                    return "error expected up|down BYTES";
                }
                // There is one cutHow for both directions: "cut fin up 100" and then "cut rst down
                // 500" keeps both byte limits, but either one now ends the link with a reset.
                return editFaults(which, verb, [how, d, at](fault_link::faults& f) {
                    f.cutHow = how;
                    f.cutAt[d] = at;
                });
            }
            return "error unknown command: " + dev_text::printable(words[0]);
        });
    } catch (const std::runtime_error& e) {
        return std::string("error ") + e.what();
    }
}

std::string fault_proxy::editFaults(const selection& which, const std::string& verb,
                                    const std::function<void(fault_link::faults&)>& edit) {
    // Without #N the edit is made on the defaults themselves, so such commands add up: "delay 50"
    // and then "pause up" leaves both in force, for later links too.
    if (which.all) {
        edit(defaults);
        for (const auto& l : open) l.second->setFaults(defaults);
    } else {
        const auto l = open.find(which.id);
        if (l == open.end()) return "error no open link #" + std::to_string(which.id);
        fault_link::faults f = defaults;
        edit(f);
        l->second->setFaults(f);
    }
    ++totals.faults;
    return "ok " + verb;
}

std::string fault_proxy::cutNow(const selection& which, fault_link::cut_mode how) {
    // Collected first, because a cut link may report its end at once and be erased from open. With
    // no link open and no #N the answer is "ok cut 0".
    std::vector<std::shared_ptr<fault_link>> chosen;
    for (const auto& l : open) {
        if (which.all || l.first == which.id) chosen.push_back(l.second);
    }
    if (!which.all && chosen.empty()) return "error no open link #" + std::to_string(which.id);
    for (const auto& l : chosen) l->cut(how, "cut by command");
    ++totals.faults;
    return "ok cut " + std::to_string(chosen.size());
}

std::string fault_proxy::blackhole(const selection& which) {
    // Ports first (I/O thread), then the kernel rules (here: nft runs synchronously),
    // then the freeze: so that from the freeze on nothing is acknowledged any more.
    const auto chosen = onIoThread<std::vector<link_info>>([this, which] {
        std::vector<link_info> out;
        for (const auto& l : open) {
            if (!which.all && l.first != which.id) continue;
            link_info info;
            info.id = l.first;
            info.peerPort = l.second->peerPort();
            out.push_back(info);
        }
        return out;
    });
    if (!which.all && chosen.empty()) return "error no open link #" + std::to_string(which.id);
    std::string why;
    bool filtered = packet_filter::available(why);
    if (filtered) {
        std::lock_guard<std::mutex> lock(filterMutex);
        for (const auto& l : chosen) {
            // After the first refusal no further connection is filtered and why keeps the reason;
            // the links are frozen all the same.
            filtered = filtered && filter.dropConnection(l.peerPort, endpoint().port(), why);
        }
    }
    onIoThread<int>([this, chosen] {
        for (const auto& c : chosen) {
            // Looked up again by id, since a link may have closed in the meantime. Ids only count
            // up, so an old one cannot hit a newer link.
            const auto l = open.find(c.id);
            if (l != open.end()) l->second->freeze();
        }
        totals.blackholes += chosen.size();
        ++totals.faults;
        return 0;
    });
    const std::string count = std::to_string(chosen.size());
    if (filtered) return "ok blackhole " + count;
    emit("blackhole without packet filter: " + why);
    return "ok blackhole " + count + " frozen-only";
}

fault_proxy::figures fault_proxy::currentFigures() const {
    // Works on a copy: with 1000 bytes from closed links and 200 on an open one it reports 1200
    // while totals stays at 1000. Adding to totals itself would count the 200 again on the next
    // call.
    figures now = totals;
    now.open = open.size();
    for (const auto& l : open) {
        for (int d = 0; d < 2; ++d) {
            now.passed[d] += l.second->bytes().passed[d];
            now.dropped[d] += l.second->bytes().dropped[d];
        }
    }
    return now;
}

std::string fault_proxy::statsLine() {
    const figures f = currentFigures();
    std::ostringstream out;
    out << "ok stats accepted=" << f.accepted << " open=" << f.open << " up=" << f.passed[0]
        << " down=" << f.passed[1] << " dropped_up=" << f.dropped[0]
        << " dropped_down=" << f.dropped[1] << " cuts=" << f.cuts << " blackholes=" << f.blackholes
        << " faults=" << f.faults;
    return out.str();
}

// Throws std::runtime_error when the proxy is not running, as links() does; execute() turns the
// same exception into an "error" answer.
fault_proxy::figures fault_proxy::stats() {
    return onIoThread<figures>([this] { return currentFigures(); });
}

std::vector<fault_proxy::link_info> fault_proxy::links() {
    return onIoThread<std::vector<link_info>>([this] {
        std::vector<link_info> out;
        for (const auto& l : open) {
            link_info info;
            info.id = l.first;
            info.peerPort = l.second->peerPort();
            info.passed[0] = l.second->bytes().passed[0];
            info.passed[1] = l.second->bytes().passed[1];
            info.frozen = l.second->frozen();
            out.push_back(info);
        }
        return out;
    });
}

// Runs on the thread of its caller: the I/O thread for link events, but the calling thread in
// start() and blackhole(), so the event function has to cope with both.
void fault_proxy::emit(const std::string& line) {
    if (events) events(line);
}
