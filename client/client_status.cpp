#include "client_status.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <iomanip>
#include <sstream>

#include "log/loghelper.h"
#include "base/singleton.h"
#include "process/util.h"

namespace {

// The length of the well-formed UTF-8 sequence at text[i] (RFC 3629: no overlong
// form, no surrogate, nothing past U+10FFFF), or 0.
std::size_t utf8Length(const std::string& text, std::size_t i) {
    const auto at = [&text](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = at(i);
    std::size_t n = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        n = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        n = 3;
        if (lead == 0xe0) low = 0xa0;
        if (lead == 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        n = 4;
        if (lead == 0xf0) low = 0x90;
        if (lead == 0xf4) high = 0x8f;
    } else {
        return 0;
    }
    if (text.size() - i < n) return 0;
    // Only the second byte has a narrower range; the rest are any continuation byte.
    if (at(i + 1) < low || at(i + 1) > high) return 0;
    for (std::size_t k = 2; k < n; ++k) {
        if ((at(i + k) & 0xc0) != 0x80) return 0;
    }
    return n;
}

// The strings come partly from the gate (targets, relay names, a logout text) as
// proto2 strings, which hold any bytes: what is not UTF-8 becomes U+FFFD, or no
// strict reader would take the document.
std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7f) {
            char esc[8];
            std::snprintf(esc, sizeof(esc), "\\u%04x", u);
            out += esc;
        } else if (u >= 0x80) {
            const std::size_t n = utf8Length(text, i);
            if (n == 0) {
                out += "\\ufffd";
                ++i;
            } else {
                out.append(text, i, n);
                i += n;
            }
            continue;
        } else {
            out += c;
        }
        ++i;
    }
    return out + "\"";
}

// A string for the terminal: the gate's own texts must not steer it.
std::string shown(const std::string& text) { return util::escapeControls(text); }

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
    // Seconds to the millisecond: the default six digits would round an uptime of
    // months to tens of seconds.
    out << std::fixed << std::setprecision(3);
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
        << ",\"last_error_at\":" << jsonString(utcText(g.lastErrorAt));
    if (!g.gates.empty()) {
        out << ",\"gates\":[";
        for (std::size_t i = 0; i < g.gates.size(); ++i) out << (i ? "," : "") << jsonString(g.gates[i]);
        out << "],\"gate_in_use\":" << jsonString(g.gates[g.gateIndex]);
    }
    out << "},\n\"ports\":[";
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
    if (!g.user.empty()) out << " as " << shown(g.user);
    out << "\n";
    if (!g.gate.empty()) {
        out << "  gate      " << shown(g.gate);
        if (!g.address.empty() && g.address != g.gate) out << " (connected to " << shown(g.address) << ")";
        out << "\n  proxy     " << (g.proxy.empty() ? "none" : shown(g.proxy)) << "\n  TLS       "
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
    if (!g.gates.empty()) {
        // Which of the configured gates is in use: the first, or a fallback.
        out << "  gates    ";
        for (std::size_t i = 0; i < g.gates.size(); ++i) {
            out << (i ? ", " : " ") << shown(g.gates[i]);
            if (i == g.gateIndex) out << " (in use)";
        }
        out << "\n";
    }
    if (!g.lastError.empty()) {
        out << "  last error " << utcText(g.lastErrorAt) << ": " << shown(g.lastError) << "\n";
    }

    out << "\nPorts: " << s.relays.ports.size() << "\n";
    if (!s.relays.ports.empty()) {
        std::snprintf(line, sizeof(line), "  %-6s %-28s %8s %9s %8s\n", "PORT", "TARGET", "TUNNELS",
                      "ACCEPTED", "REFUSED");
        out << line;
        for (const local_relay_mgr::view::port& p : s.relays.ports) {
            // The target is the gate's text, of any length: outside the fixed-size line.
            std::string to = shown(target(p.target));
            if (to.size() < 28) to.resize(28, ' ');
            std::snprintf(line, sizeof(line), "  %-6d ", p.listenport);
            out << line << to;
            std::snprintf(line, sizeof(line), " %8zu %9llu %8llu\n", p.tunnelsOpen,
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
            std::snprintf(line, sizeof(line), "  %-8s %-6d %14llu %14llu %-8s ",
                          ageText(t.age).c_str(), t.listenport,
                          static_cast<unsigned long long>(t.toRelay),
                          static_cast<unsigned long long>(t.fromRelay), t.path.c_str());
            out << line << shown(t.relay) << "\n";
        }
    }

    out << "\nLingering sockets: " << s.relays.lingering.size() << "\n";
    for (const local_relay_mgr::view::lingerer& l : s.relays.lingering) {
        out << "  " << ageText(l.age) << "  " << shown(l.key) << "\n";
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
        // A connection accepted before the ports closed, whose flag the gate has not
        // yet answered, is a tunnel in the making: counted with the tunnels.
        return "pid=" + std::to_string(::getpid()) +
               " tunnels=" + std::to_string(v.tunnels.size() + v.awaitingFlag) +
               " lingering=" + std::to_string(v.lingering.size()) + "\n";
    }
    return "error: unknown request\n";
}
