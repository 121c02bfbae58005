#include "proxy/http_connect_codec.h"

#include <cctype>

#include <openssl/evp.h>

namespace {

std::string base64(const std::string& in) {
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                                  reinterpret_cast<const unsigned char*>(in.data()),
                                  static_cast<int>(in.size()));
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

}  // namespace

std::string http_connect_codec::request(const std::string& host, unsigned short port,
                                        const std::string& user, const std::string& password) {
    const std::string authority =
        (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
        std::to_string(port);
    std::string r = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (!user.empty()) r += "Proxy-Authorization: Basic " + base64(user + ":" + password) + "\r\n";
    return r + "\r\n";
}

http_connect_codec::http_connect_codec() : code(0), state(need_more) {}

std::size_t http_connect_codec::missing() const {
    // The head ends in "\r\n\r\n": the longest suffix of it already read decides how
    // many more bytes can at most belong to the head.
    static const char kEnd[] = "\r\n\r\n";
    for (std::size_t have = 3; have > 0; --have) {
        if (head.size() >= have && head.compare(head.size() - have, have, kEnd, have) == 0) {
            return 4 - have;
        }
    }
    return 4;
}

http_connect_codec::result http_connect_codec::feed(const char* data, std::size_t n) {
    if (state != need_more) return state;
    head.append(data, n);
    state = judge();
    return state;
}

http_connect_codec::result http_connect_codec::judge() {
    const std::size_t end = head.find("\r\n\r\n");
    if (end == std::string::npos) {
        if (head.size() >= kMaxHead) {
            why = "proxy answer head longer than " + std::to_string(kMaxHead) + " bytes";
            return malformed;
        }
        return need_more;
    }
    // "HTTP/1.x SSS reason"
    const std::string line = head.substr(0, head.find("\r\n"));
    if (line.size() < 12 || line.compare(0, 7, "HTTP/1.") != 0 || line[8] != ' ' ||
        !std::isdigit(static_cast<unsigned char>(line[9])) ||
        !std::isdigit(static_cast<unsigned char>(line[10])) ||
        !std::isdigit(static_cast<unsigned char>(line[11])) ||
        (line.size() > 12 && line[12] != ' ')) {
        why = "proxy answer is not HTTP: \"" + line.substr(0, 64) + "\"";
        return malformed;
    }
    code = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
    if (code >= 200 && code < 300) return established;
    why = line.substr(9);
    return refused;
}
