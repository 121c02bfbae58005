#include "client_status.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <sstream>

#include "loghelper.h"
#include "singleton.h"

namespace {

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7f) {
            char esc[8];
            std::snprintf(esc, sizeof(esc), "\\u%04x", u);
            out += esc;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

const char* jsonBool(bool b) { return b ? "true" : "false"; }

double seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// "2027-01-02T09:30:08Z"; empty for a time never set.
std::string utcText(std::chrono::system_clock::time_point t) {
    if (t.time_since_epoch().count() == 0) return "";
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm;
    gmtime_r(&secs, &tm);
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// "3d04h", "2h05m", "4m07s", "12s".
std::string ageText(std::chrono::steady_clock::duration d) {
    long s = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    if (s < 0) s = 0;
    char text[32];
    if (s >= 86400) {
        std::snprintf(text, sizeof(text), "%ldd%02ldh", s / 86400, (s % 86400) / 3600);
    } else if (s >= 3600) {
        std::snprintf(text, sizeof(text), "%ldh%02ldm", s / 3600, (s % 3600) / 60);
    } else if (s >= 60) {
        std::snprintf(text, sizeof(text), "%ldm%02lds", s / 60, s % 60);
    } else {
        std::snprintf(text, sizeof(text), "%lds", s);
    }
    return text;
}

std::string target(const LocalTarget& t) {
    return (t.localip.find(':') != std::string::npos ? "[" + t.localip + "]" : t.localip) + ":" +
           std::to_string(t.localport);
}

}  // namespace

client_status::client_status(std::chrono::steady_clock::time_point started_)
    : started(started_) {}

client_status::snapshot client_status::collect() const {
    snapshot s;
    s.pid = static_cast<int>(::getpid());
    s.uptime = std::chrono::steady_clock::now() - started;
    s.now = std::chrono::system_clock::now();
    s.login = Singleton<client_stats>::instance().loginState();
    s.gate = Singleton<client_mgr>::instance().gateView();
    s.relays = Singleton<local_relay_mgr>::instance().snapshot();
    return s;
}

std::string client_status::json(const snapshot& s) {
    std::ostringstream out;
    const client_mgr::gate_view& g = s.gate;
    out << "{\"pid\":" << s.pid << ",\"uptime_s\":" << seconds(s.uptime)
        << ",\"draining\":" << jsonBool(s.relays.draining) << ",\n\"gate\":{"
        << "\"login\":" << jsonString(client_stats::name(s.login))
        << ",\"user\":" << jsonString(g.user) << ",\"link_up\":" << jsonBool(g.up)
        << ",\"gate\":" << jsonString(g.gate) << ",\"address\":" << jsonString(g.address)
        << ",\"proxy\":" << jsonString(g.proxy) << ",\"tls\":" << jsonBool(g.tls)
        << ",\"tls_resumed\":" << jsonBool(g.resumed) << ",\"up_s\":"
        << (g.up ? std::chrono::duration<double>(s.now - g.upSince).count() : 0.0)
        << ",\"last_error\":" << jsonString(g.lastError)
        << ",\"last_error_at\":" << jsonString(utcText(g.lastErrorAt)) << "},\n\"ports\":[";
    const char* sep = "";
    for (const local_relay_mgr::view::port& p : s.relays.ports) {
        out << sep << "\n{\"port\":" << p.listenport << ",\"target\":" << jsonString(target(p.target))
            << ",\"tunnels_open\":" << p.tunnelsOpen << ",\"accepted\":" << p.accepted
            << ",\"refused\":" << p.refused << "}";
        sep = ",";
    }
    out << "],\n\"tunnels\":[";
    sep = "";
    for (const local_relay_mgr::view::tunnel& t : s.relays.tunnels) {
        out << sep << "\n{\"id\":" << jsonString(t.key) << ",\"port\":" << t.listenport
            << ",\"age_s\":" << seconds(t.age) << ",\"bytes_to_relay\":" << t.toRelay
            << ",\"bytes_from_relay\":" << t.fromRelay << ",\"relay\":" << jsonString(t.relay)
            << ",\"path\":" << jsonString(t.path) << "}";
        sep = ",";
    }
    out << "],\n\"lingering\":[";
    sep = "";
    for (const local_relay_mgr::view::lingerer& l : s.relays.lingering) {
        out << sep << "\n{\"id\":" << jsonString(l.key) << ",\"age_s\":" << seconds(l.age) << "}";
        sep = ",";
    }
    out << "]}\n";
    return out.str();
}

std::string client_status::table(const snapshot& s) {
    const client_mgr::gate_view& g = s.gate;
    std::ostringstream out;
    char line[256];
    out << "client (pid " << s.pid << "), up " << ageText(s.uptime)
        << (s.relays.draining ? ", draining: no port accepts" : "") << "\n\n";
    out << "Gate link: " << client_stats::name(s.login);
    if (!g.user.empty()) out << " as " << g.user;
    out << "\n";
    if (!g.gate.empty()) {
        out << "  gate      " << g.gate;
        if (!g.address.empty() && g.address != g.gate) out << " (connected to " << g.address << ")";
        out << "\n  proxy     " << (g.proxy.empty() ? "none" : g.proxy) << "\n  TLS       "
            << (g.tls ? (g.resumed ? "yes, session resumed" : "yes, full handshake") : "no")
            << "\n  link      ";
        if (g.up) {
            out << "up " << ageText(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                s.now - g.upSince));
        } else {
            out << "down";
        }
        out << "\n";
    }
    if (!g.lastError.empty()) {
        out << "  last error " << utcText(g.lastErrorAt) << ": " << g.lastError << "\n";
    }

    out << "\nPorts: " << s.relays.ports.size() << "\n";
    if (!s.relays.ports.empty()) {
        std::snprintf(line, sizeof(line), "  %-6s %-28s %8s %9s %8s\n", "PORT", "TARGET", "TUNNELS",
                      "ACCEPTED", "REFUSED");
        out << line;
        for (const local_relay_mgr::view::port& p : s.relays.ports) {
            std::snprintf(line, sizeof(line), "  %-6d %-28s %8zu %9llu %8llu\n", p.listenport,
                          target(p.target).c_str(), p.tunnelsOpen,
                          static_cast<unsigned long long>(p.accepted),
                          static_cast<unsigned long long>(p.refused));
            out << line;
        }
    }

    out << "\nTunnels: " << s.relays.tunnels.size() << "\n";
    if (!s.relays.tunnels.empty()) {
        std::snprintf(line, sizeof(line), "  %-8s %-6s %14s %14s %-8s %s\n", "AGE", "PORT",
                      "TO RELAY", "FROM RELAY", "PATH", "RELAY");
        out << line;
        for (const local_relay_mgr::view::tunnel& t : s.relays.tunnels) {
            std::snprintf(line, sizeof(line), "  %-8s %-6d %14llu %14llu %-8s %s\n",
                          ageText(t.age).c_str(), t.listenport,
                          static_cast<unsigned long long>(t.toRelay),
                          static_cast<unsigned long long>(t.fromRelay), t.path.c_str(),
                          t.relay.c_str());
            out << line;
        }
    }

    out << "\nLingering sockets: " << s.relays.lingering.size() << "\n";
    for (const local_relay_mgr::view::lingerer& l : s.relays.lingering) {
        out << "  " << ageText(l.age) << "  " << l.key << "\n";
    }
    return out.str();
}

std::string client_status::answer(const std::string& request) const {
    if (request == "status json") return json(collect());
    if (request == "status text") return table(collect());
    if (request == "drain") {
        local_relay_mgr& relays = Singleton<local_relay_mgr>::instance();
        bool first = false;
        std::size_t closed = 0;
        if (!relays.snapshot().draining) {
            first = true;
            closed = relays.drain();
        }
        if (first) {
            LOG_STMT(Info, "") << "drain|" << loghelper::kv("ports_closed", closed)
                               << loghelper::kv("msg", "no port accepts from now on");
        }
        const local_relay_mgr::view v = relays.snapshot();
        return "pid=" + std::to_string(::getpid()) + " tunnels=" + std::to_string(v.tunnels.size()) +
               " lingering=" + std::to_string(v.lingering.size()) + "\n";
    }
    return "error: unknown request\n";
}
