#include "proxy/socks5_codec.h"

#include <boost/asio/ip/address.hpp>

namespace {

const unsigned char kVersion = 5;
const unsigned char kNoAuth = 0;
const unsigned char kPassword = 2;
const unsigned char kNoAcceptable = 0xFF;
const unsigned char kConnect = 1;
const unsigned char kIPv4 = 1;
const unsigned char kName = 3;
const unsigned char kIPv6 = 4;

}  // namespace

std::string socks5_codec::greeting(bool withPassword) {
    const char bytes[] = {static_cast<char>(kVersion), 1,
                          static_cast<char>(withPassword ? kPassword : kNoAuth)};
    return std::string(bytes, sizeof(bytes));
}

socks5_codec::result socks5_codec::methodReply(const unsigned char* p, bool withPassword,
                                               std::string& why) {
    if (p[0] != kVersion) {
        why = "not a SOCKS5 proxy (version " + std::to_string(p[0]) + ")";
        return malformed;
    }
    const unsigned char wanted = withPassword ? kPassword : kNoAuth;
    if (p[1] == wanted) return ok;
    if (p[1] == kNoAcceptable) {
        why = withPassword ? "proxy refuses user/password authentication"
                           : "proxy wants authentication";
        return refused;
    }
    why = "proxy chose a method not offered (" + std::to_string(p[1]) + ")";
    return malformed;
}

bool socks5_codec::passwordRequest(const std::string& user, const std::string& password,
                                   std::string& out) {
    if (user.size() > 255 || password.size() > 255) return false;
    out.clear();
    out += '\x01';
    out += static_cast<char>(user.size());
    out += user;
    out += static_cast<char>(password.size());
    out += password;
    return true;
}

socks5_codec::result socks5_codec::passwordReply(const unsigned char* p, std::string& why) {
    if (p[0] != 1) {
        why = "bad user/password answer (version " + std::to_string(p[0]) + ")";
        return malformed;
    }
    if (p[1] != 0) {
        why = "proxy refused the user name or password";
        return refused;
    }
    return ok;
}

bool socks5_codec::connectRequest(const std::string& host, unsigned short port, bool byName,
                                  std::string& out, std::string& why) {
    out.assign({static_cast<char>(kVersion), static_cast<char>(kConnect), 0});
    boost::system::error_code notAnAddress;
    const boost::asio::ip::address address = boost::asio::ip::make_address(host, notAnAddress);
    if (!notAnAddress && address.is_v4()) {
        out += static_cast<char>(kIPv4);
        const auto b = address.to_v4().to_bytes();
        out.append(reinterpret_cast<const char*>(b.data()), b.size());
    } else if (!notAnAddress) {
        out += static_cast<char>(kIPv6);
        const auto b = address.to_v6().to_bytes();
        out.append(reinterpret_cast<const char*>(b.data()), b.size());
    } else if (byName) {
        if (host.empty() || host.size() > 255) {
            why = "target name is empty or longer than 255 bytes";
            return false;
        }
        out += static_cast<char>(kName);
        out += static_cast<char>(host.size());
        out += host;
    } else {
        why = "target " + host + " is not an address";
        return false;
    }
    out += static_cast<char>(port >> 8);
    out += static_cast<char>(port & 0xFF);
    return true;
}

std::size_t socks5_codec::connectReplyLength(const unsigned char* head) {
    switch (head[3]) {
        case kIPv4:
            return 4 + 4 + 2;
        case kIPv6:
            return 4 + 16 + 2;
        case kName:
            return 4 + 1 + head[4] + 2;
        default:
            return 0;
    }
}

socks5_codec::result socks5_codec::connectReply(const unsigned char* p, std::size_t n,
                                                std::string& why) {
    if (n < kReplyHeadLen || p[0] != kVersion) {
        why = "bad SOCKS5 connect reply";
        return malformed;
    }
    if (p[1] != 0) {
        why = replyText(p[1]);
        return refused;
    }
    if (connectReplyLength(p) != n) {
        why = "bad SOCKS5 connect reply";
        return malformed;
    }
    return ok;
}

std::string socks5_codec::replyText(uint8_t code) {
    static const char* const texts[] = {
        "succeeded",
        "general SOCKS server failure",
        "connection not allowed by ruleset",
        "network unreachable",
        "host unreachable",
        "connection refused",
        "TTL expired",
        "command not supported",
        "address type not supported",
    };
    const std::string text = code < sizeof(texts) / sizeof(texts[0])
                                 ? texts[code]
                                 : "unassigned reply code";
    return "SOCKS5 reply " + std::to_string(code) + " (" + text + ")";
}
