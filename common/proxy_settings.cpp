#include "proxy_settings.h"

#include <cstdlib>

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool percentDecode(const std::string& in, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out += in[i];
            continue;
        }
        if (i + 2 >= in.size()) return false;
        const int hi = hexValue(in[i + 1]);
        const int lo = hexValue(in[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return true;
}

const char* schemeOf(proxy_settings::kind_t kind) {
    switch (kind) {
        case proxy_settings::http:
            return "http";
        case proxy_settings::socks5:
            return "socks5";
        case proxy_settings::socks5h:
            return "socks5h";
        case proxy_settings::none:
            break;
    }
    return "";
}

}  // namespace

bool proxy_settings::parse(const std::string& text, proxy_settings& out, std::string& error) {
    out = proxy_settings();
    if (text.empty()) return true;
    const std::size_t sep = text.find("://");
    if (sep == std::string::npos) {
        error = "not a proxy URL (http://, socks5:// or socks5h://host:port)";
        return false;
    }
    const std::string scheme = text.substr(0, sep);
    proxy_settings p;
    if (scheme == "http") {
        p.kind = http;
    } else if (scheme == "socks5") {
        p.kind = socks5;
    } else if (scheme == "socks5h") {
        p.kind = socks5h;
    } else {
        error = "unknown proxy scheme \"" + scheme + "\" (http, socks5 or socks5h)";
        return false;
    }
    std::string rest = text.substr(sep + 3);
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    // Before the credentials' '@' these end a URL's address, so any reader of URLs
    // would take the rest for a path: the writer meant them as part of a password.
    const std::size_t lastAt = rest.rfind('@');
    const std::size_t delimiter = rest.find_first_of("/?#");
    if (delimiter != std::string::npos && lastAt != std::string::npos && delimiter < lastAt) {
        error = "a '/', '?' or '#' in the proxy's user or password must be percent-encoded "
                "(%2F, %3F, %23)";
        return false;
    }
    if (delimiter != std::string::npos) {
        error = "a proxy URL has no path";
        return false;
    }
    // The last '@' ends the credentials: an unencoded '@' in a password is still
    // read as the writer meant it.
    const std::size_t at = rest.rfind('@');
    if (at != std::string::npos) {
        const std::string credentials = rest.substr(0, at);
        rest = rest.substr(at + 1);
        const std::size_t colon = credentials.find(':');
        const std::string user = credentials.substr(0, colon);
        const std::string password =
            colon == std::string::npos ? std::string() : credentials.substr(colon + 1);
        if (!percentDecode(user, p.user) || !percentDecode(password, p.password)) {
            error = "bad percent-encoding in the proxy's user or password";
            return false;
        }
        if (p.user.empty()) {
            error = "a proxy password needs a user name";
            return false;
        }
        if (p.kind != http && (p.user.size() > 255 || p.password.size() > 255)) {
            error = "SOCKS5 user name and password are at most 255 bytes each";
            return false;
        }
    }
    std::string portText;
    if (!rest.empty() && rest[0] == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
            error = "proxy address needs host:port";
            return false;
        }
        p.host = rest.substr(1, close - 1);
        portText = rest.substr(close + 2);
    } else {
        const std::size_t colon = rest.rfind(':');
        if (colon == std::string::npos || rest.find(':') != colon) {
            error = "proxy address needs host:port";
            return false;
        }
        p.host = rest.substr(0, colon);
        portText = rest.substr(colon + 1);
    }
    char* end = nullptr;
    const long port = portText.empty() ? 0 : std::strtol(portText.c_str(), &end, 10);
    if (p.host.empty() || portText.empty() || *end != '\0' || port < 1 || port > 65535) {
        error = "proxy address needs a host and a port from 1 to 65535";
        return false;
    }
    p.port = static_cast<unsigned short>(port);
    out = p;
    return true;
}

std::string proxy_settings::redacted() const {
    if (kind == none) return std::string();
    std::string s = std::string(schemeOf(kind)) + "://";
    if (hasCredentials()) s += user + ":***@";
    if (host.find(':') != std::string::npos) {
        s += "[" + host + "]";
    } else {
        s += host;
    }
    return s + ":" + std::to_string(port);
}
