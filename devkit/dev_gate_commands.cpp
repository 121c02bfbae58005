#include "dev_gate_commands.h"

#include <cctype>

#include <boost/asio/ip/tcp.hpp>

#include "dev_text.h"
#include "net/endpoint_text.h"

namespace {

// The rest of line after its first n words, leading blanks removed.
std::string restAfterWords(const std::string& line, std::size_t n) {
    // Walks the raw line so that the spacing inside the text survives: with n = 2, "push bob  hi
    // all" passes "push" and "bob", skips the two blanks and returns "hi   all". With fewer than n
    // words pos stops at the end and the result is empty.
    std::size_t pos = 0;
    for (std::size_t i = 0; i < n; ++i) {
        while (pos < line.size() && std::isspace(static_cast<unsigned char>(line[pos]))) ++pos;
        while (pos < line.size() && !std::isspace(static_cast<unsigned char>(line[pos]))) ++pos;
    }
    while (pos < line.size() && std::isspace(static_cast<unsigned char>(line[pos]))) ++pos;
    return line.substr(pos);
}

}  // namespace

dev_gate_commands::dev_gate_commands(dev_gate_protocol& protocol_) : protocol(protocol_) {}

std::string dev_gate_commands::run(const std::string& line) {
    const std::vector<std::string> words = dev_text::splitWords(line);
    if (words.empty()) return "";
    const std::string& verb = words[0];
    if (verb == "push") return cmdPush(words, line);
    if (verb == "logout") return cmdLogout(words, line);
    if (verb == "listen") return cmdListen(words);
    if (verb == "unlisten") return cmdUnlisten(words);
    if (verb == "order") return cmdOrder(words);
    if (verb == "drop") return cmdDrop();
    if (verb == "refuse") return cmdRefuse(words);
    if (verb == "startconn") return cmdStartconn(words);
    return "error unknown command " + dev_text::printable(verb);
}

std::string dev_gate_commands::cmdPush(const std::vector<std::string>& words,
                                       const std::string& line) {
    if (words.size() < 3) return "error usage: push USER TEXT...";
    if (!protocol.pushMessage(words[1], restAfterWords(line, 2))) {
        return "error no link for user " + words[1];
    }
    return "ok push";
}

std::string dev_gate_commands::cmdLogout(const std::vector<std::string>& words,
                                         const std::string& line) {
    if (words.size() < 3) return "error usage: logout USER DESCRIPTION...";
    if (!protocol.noticeLogout(words[1], restAfterWords(line, 2))) {
        return "error no link for user " + words[1];
    }
    return "ok logout";
}

std::string dev_gate_commands::cmdListen(const std::vector<std::string>& words) {
    long pub = 0;
    long port = 0;
    boost::asio::ip::tcp::endpoint ep;
    std::string error;
    // The count is tested first because the later tests index words[2] to words[4], and port must
    // be parsed before fromParts() uses it. ep and error are by-products; the operator gets the
    // usage line instead.
    if (words.size() != 5 || !dev_text::parseNumber(words[2], 1, 65535, pub) ||
        !dev_text::parseNumber(words[4], 1, 65535, port) ||
        !endpoint_text::fromParts(words[3], static_cast<unsigned>(port), ep, error)) {
        return "error usage: listen USER PUBLICPORT LOCALIP LOCALPORT";
    }
    if (!protocol.openMapping(words[1], static_cast<unsigned>(pub), words[3],
                              static_cast<unsigned>(port))) {
        return "error no link for user " + words[1];
    }
    return "ok listen";
}

std::string dev_gate_commands::cmdUnlisten(const std::vector<std::string>& words) {
    long pub = 0;
    if (words.size() != 3 || !dev_text::parseNumber(words[2], 1, 65535, pub)) {
        return "error usage: unlisten USER PUBLICPORT";
    }
    if (!protocol.closeMapping(words[1], static_cast<unsigned>(pub))) {
        return "error no link for user " + words[1];
    }
    return "ok unlisten";
}

std::string dev_gate_commands::cmdOrder(const std::vector<std::string>& words) {
    long opttype = 0;
    long pub = 0;
    // Both numbers may be any 32-bit value, so "order bob 7 70000" is sent although listen would
    // refuse that port. The empty address leaves the local target out of the order, and the
    // targets recorded for the user stay as they are.
    if (words.size() != 4 || !dev_text::parseNumber(words[2], 0, 0xFFFFFFFFL, opttype) ||
        !dev_text::parseNumber(words[3], 0, 0xFFFFFFFFL, pub)) {
        return "error usage: order USER OPTTYPE PUBLICPORT";
    }
    if (!protocol.sendListenOrder(words[1], static_cast<uint32_t>(opttype),
                                  static_cast<uint32_t>(pub), "", 0)) {
        return "error no link for user " + words[1];
    }
    return "ok order";
}

std::string dev_gate_commands::cmdDrop() {
    protocol.dropLinks();
    return "ok drop";
}

std::string dev_gate_commands::cmdRefuse(const std::vector<std::string>& words) {
    long code = 0;
    if (words.size() != 3 || !dev_text::parseNumber(words[2], 0, 0xFFFFFFFFL, code)) {
        return "error usage: refuse USER CODE";
    }
    // Needs no link, since it bears on later logins; a link that is already logged in stays so.
    protocol.refuseLogins(words[1], static_cast<uint32_t>(code));
    return "ok refuse";
}

std::string dev_gate_commands::cmdStartconn(const std::vector<std::string>& words) {
    typedef dev_gate_protocol::startconn_mode mode;
    const std::string how = words.size() > 1 ? words[1] : "grant";
    long code = 0;
    if (how == "grant" && words.size() <= 2) {
        protocol.answerStartConn(mode::grant, 0, "");
    } else if (how == "empty" && words.size() == 2) {
        protocol.answerStartConn(mode::empty, 0, "");
    } else if (how == "silent" && words.size() == 2) {
        protocol.answerStartConn(mode::silent, 0, "");
    } else if (how == "external" && words.size() == 3 && words[2].size() <= 60) {
        protocol.answerStartConn(mode::external, 0, words[2]);
    } else if (how == "delay" && words.size() == 3 &&
               dev_text::parseNumber(words[2], 0, 600000, code)) {
        protocol.delayStartConn(std::chrono::milliseconds(code));
    } else if (how == "refuse" && words.size() == 3 &&
               dev_text::parseNumber(words[2], 1, 0xFFFFFFFFL, code)) {
        protocol.answerStartConn(mode::refuse, static_cast<uint32_t>(code), "");
    } else {
        return "error usage: startconn grant|refuse CODE|empty|silent|external PREFIX|"
               "delay MS";
    }
    return "ok startconn";
}
