#include "dev_relay.h"

#include <utility>

#include <boost/asio/post.hpp>
#include <boost/property_tree/ptree.hpp>

#include "dev_text.h"
#include "net/endpoint_text.h"
#include "log/loghelper.h"
#include "tls_server_context.h"

namespace asio = boost::asio;

namespace {

// Drops the entries whose object has gone.
template <class T>
void prune(std::list<std::weak_ptr<T>>& list) {
    list.remove_if([](const std::weak_ptr<T>& w) { return w.expired(); });
}

}  // namespace

bool dev_relay::loadOptions(const std::string& path, options& opts, std::string& error) {
    boost::property_tree::ptree tree;
    if (!dev_text::readIni(path, tree, error)) return false;
    const auto section = tree.find("relay");
    if (section == tree.not_found()) {
        error = path + ": no [relay] section";
        return false;
    }
    const boost::property_tree::ptree& relay = section->second;
    // Filled as a copy, so a failure at any later step leaves the caller's opts as they were.
    options loaded = opts;
    loaded.listen_ip = dev_text::iniText(relay, "listen_ip", opts.listen_ip);
    long port = 0;
    long seconds = 0;
    // pair_timeout is in seconds in the file but in milliseconds in opts: a default of 30000 is
    // offered as 30, and a file value of 45 is stored as 45000.
    if (!dev_text::iniNumber(relay, "listen_port", 0, 65535, opts.listen_port, port, error) ||
        !dev_text::iniNumber(relay, "pair_timeout", 1, 86400,
                             static_cast<long>(opts.pair_timeout.count() / 1000), seconds,
                             error)) {
        error = path + ": " + error;
        return false;
    }
    loaded.listen_port = static_cast<unsigned short>(port);
    loaded.pair_timeout = std::chrono::seconds(seconds);
    if (!dev_text::iniTls(relay, loaded.tls_cert_file, loaded.tls_key_file,
                          loaded.tls_client_ca_file, error)) {
        error = path + ": " + error;
        return false;
    }
    opts = loaded;
    return true;
}

dev_relay::dev_relay(const options& opts_, EventFunc events_)
    : opts(opts_),
      events(std::move(events_)),
      work(asio::make_work_guard(io)),
      listener(io, [this](asio::ip::tcp::socket socket) { on_accept(std::move(socket)); },
               [this](const std::string& line) { emit(line); }) {}

dev_relay::~dev_relay() { stop(); }

bool dev_relay::start(std::string& error) {
    // Without a certificate tls stays null, and the sessions then read the record without looking
    // for a handshake.
    if (!opts.tls_cert_file.empty()) {
        tls = tls_server_context::make(opts.tls_cert_file, opts.tls_key_file,
                                       opts.tls_client_ca_file, error);
        if (!tls) return false;
    }
    if (!listener.open(opts.listen_ip, opts.listen_port, error)) return false;
    emit("devrelay listening on " + endpoint_text::format(listener.endpoint()));
    if (tls) {
        emit(std::string("devrelay speaks TLS") +
             (opts.tls_client_ca_file.empty() ? "" : ", client certificates required"));
    }
    // Only queues the first accept; its handler runs once the thread below enters run().
    listener.start();
    thread = std::thread([this] { io.run(); });
    return true;
}

void dev_relay::stop() {
    // Not joinable when start() was never called or failed, or when an earlier stop() has joined,
    // so the destructor can call this in every case.
    if (!thread.joinable()) return;
    asio::post(io, [this] { closeAll(); });
    // With the listener and every socket closed, run() returns once the aborted
    // handlers have drained.
    work.reset();
    thread.join();
}

void dev_relay::closeAll() {
    listener.close();
    // A session's stop() calls back into on_session_end() at once, which edits waiting but not
    // sessions, so this loop's iterator stays valid.
    for (auto& w : sessions) {
        if (auto s = w.lock()) s->stop("closed relay stopping peer=" + s->peer());
    }
    for (auto& w : pumps) {
        if (auto p = w.lock()) p->stop("relay stopping");
    }
    sessions.clear();
    pumps.clear();
    waiting.clear();
}

void dev_relay::on_accept(asio::ip::tcp::socket socket) {
    auto session = std::make_shared<dev_relay_session>(
        std::move(socket), opts.pair_timeout,
        [this](const dev_relay_session::Ptr& s) { on_record(s); },
        [this](const dev_relay_session::Ptr& s, const std::string& why) { on_session_end(s, why); },
        tls);
    prune(sessions);
    sessions.push_back(session);
    emit("accepted peer=" + session->peer());
    session->start();
}

void dev_relay::on_record(const dev_relay_session::Ptr& session) {
    // Creates an empty slot for a flag not seen before, which the code below then fills.
    slot& s = waiting[session->flag()];
    dev_relay_session::Ptr& mine = session->role() == 'a' ? s.a : s.b;
    dev_relay_session::Ptr& other = session->role() == 'a' ? s.b : s.a;
    if (mine) {
        // The waiting one keeps its place; only the newcomer goes.
        session->stop(std::string("rejected duplicate role=") + session->role() +
                      " flag=" + loghelper::masked + " peer=" + session->peer());
        return;
    }
    if (!other) {
        mine = session;
        emit(std::string("waiting role=") + session->role() + " flag=" + loghelper::masked +
             " peer=" + session->peer());
        return;
    }
    // Copied before the erase, since other refers into the slot being destroyed.
    dev_relay_session::Ptr partner = other;
    waiting.erase(session->flag());
    if (session->role() == 'a') {
        pair(session, partner);
    } else {
        pair(partner, session);
    }
}

void dev_relay::on_session_end(const dev_relay_session::Ptr& session, const std::string& why) {
    // Comparing pointers matters: a rejected duplicate carries the flag of a session still waiting
    // and must not remove it. The slot goes once both sides are empty.
    const auto it = waiting.find(session->flag());
    if (it != waiting.end()) {
        if (it->second.a == session) it->second.a.reset();
        if (it->second.b == session) it->second.b.reset();
        if (!it->second.a && !it->second.b) waiting.erase(it);
    }
    emit(why);
}

// release() silences both sessions, so on_session_end() is not called for them and the end is
// reported through on_pump_done(). Passing a as side 0 is what makes from0to1 the a-to-b count
// there.
void dev_relay::pair(const dev_relay_session::Ptr& a, const dev_relay_session::Ptr& b) {
    const std::string flag = a->flag();
    emit(std::string("paired flag=") + loghelper::masked + " a=" + a->peer() + " b=" + b->peer());
    // Each side is answered with its own role letter and the flag before any tunnel
    // byte from the other side reaches it.
    auto pump = std::make_shared<byte_pump>(
        byte_pump::side{a->release(), "a", "a" + flag},
        byte_pump::side{b->release(), "b", "b" + flag},
        [this](const std::string& why, const byte_pump::totals& bytes) { on_pump_done(why, bytes); });
    prune(pumps);
    pumps.push_back(pump);
    pump->start();
}

void dev_relay::on_pump_done(const std::string& why, const byte_pump::totals& bytes) {
    emit("closed why=" + why + " a_to_b=" + std::to_string(bytes.from0to1) +
         " b_to_a=" + std::to_string(bytes.from1to0));
}

void dev_relay::emit(const std::string& line) {
    if (events) events(line);
}
