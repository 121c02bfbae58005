#include "journal_lines.h"

#include <cstring>
#include <string_view>

namespace {

// How a rule weighs a line: a priority of its own, or the gate link's failures, which
// are info while the gate has been unreachable for less than its grace (a reconnect
// is routine) and warnings after it.
// also_info: a fixed priority, and the line is taken from an Info record too (the
// journal gets Warn and worse otherwise).
enum class weight { fixed, also_info, gate_link };

struct rule {
    const char* label;    // the body's label (up to the first "|"), or null for any
    const char* with;     // a text the line must hold, or null
    const char* without;  // a text the line must not hold, or null
    weight how;
    journal_lines::Priority priority;
};

const weight F = weight::fixed;
const weight G = weight::gate_link;
const weight I = weight::also_info;
const journal_lines::Priority kErr = journal_lines::err;
const journal_lines::Priority kWarning = journal_lines::warning;
const journal_lines::Priority kInfo = journal_lines::info;
const journal_lines::Priority kDebug = journal_lines::debug;

// The first rule that matches decides; a line no rule matches keeps its severity's
// priority, an Error line then a warning: what needs a person is listed here. Keep the
// README's table ("The journal's priorities") the same.
const rule kJournalRules[] = {
    // Needs a person.
    {nullptr, "certificate verify failed", nullptr, F, kErr},
    {nullptr, "proxy answered 407", nullptr, F, kErr},
    {nullptr, "proxy refused the user name or password", nullptr, F, kErr},
    {nullptr, "proxy refuses user/password authentication", nullptr, F, kErr},
    {nullptr, "proxy wants authentication", nullptr, F, kErr},
    // A first login that never reached the gate: the service manager starts the
    // client again, as the gate link's own reconnects would.
    {"login failed", "des=login failed, neterror.", nullptr, F, kWarning},
    {"login failed", nullptr, nullptr, F, kErr},
    // A re-login the gate refused: the client stays up, logged out for good.
    {"OnLoginResp", "username or pwd is wrong", nullptr, I, kErr},
    {"reload", nullptr, nullptr, F, kErr},
    {"gate_tls", nullptr, nullptr, F, kErr},
    {"relay_tls", nullptr, nullptr, F, kErr},
    {"startConn", "TLS settings cannot be used", nullptr, F, kErr},
    {"startConn", "not a numeric", nullptr, F, kErr},
    {"metrics_server", nullptr, nullptr, F, kErr},
    {"startListen", nullptr, nullptr, F, kErr},
    {"handleAccept", "pause_ms=", nullptr, F, kErr},
    {"error blocknumbers", nullptr, nullptr, F, kErr},
    {"InitPool, error index.", nullptr, nullptr, F, kErr},
    {"error index.", nullptr, nullptr, F, kErr},
    // Normal ends, stops and cancellations.
    {"received SIGTERM, exit.", nullptr, nullptr, F, kInfo},
    {"received SIGINT, exit.", nullptr, nullptr, F, kInfo},
    {"OnDisconnected.", nullptr, nullptr, F, kInfo},
    {"handleAccept", nullptr, nullptr, F, kDebug},
    // A tunnel's data phase: a relay end that is reset or truncated has its own
    // relayFailed line (a warning); the step's own line is the ordinary end.
    {"handle_proxy_read", nullptr, nullptr, F, kInfo},
    {"handle_proxy_write", nullptr, nullptr, F, kInfo},
    {"relayFailed", nullptr, nullptr, F, kWarning},
    // The gate link's failures, which a reconnect mends.
    {"handleConnect", nullptr, nullptr, G, kWarning},
    {"handleHandshake", nullptr, nullptr, G, kWarning},
    {"handleTimeout", nullptr, "isLocal=", G, kWarning},
    {"handleReadCmdHeader", nullptr, nullptr, G, kWarning},
    {"handleReadCmdData", nullptr, nullptr, G, kWarning},
    {"handle_write_data", nullptr, nullptr, G, kWarning},
};

// The body of a message text: what follows the prefix "[key]:" or "[key][file:line]:".
std::string_view bodyOf(std::string_view text) {
    const std::size_t at = text.find("]:");
    return at == std::string_view::npos ? text : text.substr(at + 2);
}

bool labelIs(std::string_view body, const char* label) {
    const std::size_t n = std::strlen(label);
    if (body.compare(0, n, label) != 0) return false;
    if (body.size() == n) return true;
    const char next = body[n];
    return next == '|' || next == ' ' || next == '\n';
}

bool matches(const rule& r, std::string_view text, std::string_view body) {
    if (r.label != nullptr && !labelIs(body, r.label)) return false;
    if (r.with != nullptr && text.find(r.with) == std::string_view::npos) return false;
    if (r.without != nullptr && text.find(r.without) != std::string_view::npos) return false;
    return true;
}

}  // namespace

journal_lines::journal_lines(const settings& s, clock::time_point now)
    : config(s), gateDownSince(now) {}

journal_lines::Priority journal_lines::priorityFor(loghelper::Severity_Level level,
                                                   const std::string& text, bool gateDownLong) {
    if (level <= loghelper::Fatal) return crit;
    const std::string_view body = bodyOf(text);
    for (const rule& r : kJournalRules) {
        if (!matches(r, text, body)) continue;
        if (r.how == weight::gate_link) return gateDownLong ? warning : info;
        return r.priority;
    }
    return level <= loghelper::Warn ? warning : info;
}

bool journal_lines::takesInfo(std::string_view text) {
    const std::string_view body = bodyOf(text);
    for (const rule& r : kJournalRules) {
        if (r.how == weight::also_info && matches(r, text, body)) return true;
    }
    return false;
}

std::vector<std::string> journal_lines::namedInTable() {
    std::vector<std::string> named;
    for (const rule& r : kJournalRules) {
        if (r.label != nullptr) named.push_back(r.label);
        if (r.with != nullptr) named.push_back(r.with);
        if (r.without != nullptr) named.push_back(r.without);
    }
    return named;
}

std::string journal_lines::line(Priority p, loghelper::Severity_Level level,
                                const std::string& text) {
    // "<P>[Level]" and the message text: the level stays the log file's, so that the
    // journal's line is found in the file as it stands.
    std::string out = "<" + std::to_string(static_cast<int>(p)) + ">[";
    const char* severity = loghelper::severityText(level);
    out += severity != nullptr ? severity : std::to_string(static_cast<int>(level));
    out += ']';
    out += text;
    if (out.empty() || out.back() != '\n') out += '\n';
    return out;
}

std::string journal_lines::summary(const std::string& journalLine, std::size_t more) {
    std::string out = journalLine.substr(0, journalLine.size() - 1);
    out += " (" + std::to_string(more) + (more == 1 ? " more time" : " more times") +
           " in the last minute)\n";
    return out;
}

void journal_lines::dueSummaries(clock::time_point now, std::vector<std::string>& out) {
    for (auto it = repeats.begin(); it != repeats.end();) {
        held& h = it->second;
        if (now - h.since < config.repeatWindow) {
            ++it;
        } else if (h.more == 0) {
            it = repeats.erase(it);
        } else {
            // Said now, and held for another window: a failure that goes on is one
            // line a minute.
            out.push_back(summary(it->first, h.more));
            h.since = now;
            h.more = 0;
            ++it;
        }
    }
}

std::vector<std::string> journal_lines::take(loghelper::Severity_Level level,
                                             const std::string& text, bool stats,
                                             clock::time_point now) {
    std::vector<std::string> out;
    std::lock_guard<std::mutex> lock(mutex);
    dueSummaries(now, out);
    if (stats) {
        out.push_back(line(info, level, text));
        return out;
    }
    const bool gateDownLong = !gateUp && now - gateDownSince >= config.gateGrace;
    std::string said = line(priorityFor(level, text, gateDownLong), level, text);
    const auto found = repeats.find(said);
    if (found != repeats.end()) {
        ++found->second.more;
        return out;
    }
    if (repeats.size() < config.maxHeld) repeats.emplace(said, held{now, 0});
    out.push_back(std::move(said));
    return out;
}

std::vector<std::string> journal_lines::step(bool up, clock::time_point now) {
    std::vector<std::string> out;
    std::lock_guard<std::mutex> lock(mutex);
    if (up) {
        gateUp = true;
    } else if (gateUp) {
        gateUp = false;
        gateDownSince = now;
    }
    dueSummaries(now, out);
    return out;
}

std::vector<std::string> journal_lines::finish() {
    std::vector<std::string> out;
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& entry : repeats) {
        if (entry.second.more != 0) out.push_back(summary(entry.first, entry.second.more));
    }
    repeats.clear();
    return out;
}
