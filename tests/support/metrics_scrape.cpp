/*
 * Fetches the metrics page over a plain socket and turns its sample lines into a map, which stays
 * empty when the connection, the send or the status line fails.
 */
#include "metrics_scrape.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

#include "tunnel_traffic.h"

namespace client_test {

std::map<std::string, std::string> scrape(int port) {
    std::map<std::string, std::string> samples;
    const int fd = connectTo(port);
    if (fd < 0) return samples;
    const std::string request = "GET /metrics HTTP/1.1\r\nHost: localhost\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        ::close(fd);
        return samples;
    }
    std::string answer;
    char buf[4096];
    // No length header is looked at: the answer ends when the server closes, or after 5 seconds of
    // silence, and what came until then is still parsed.
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) break;
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) break;
        answer.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    const size_t body = answer.find("\r\n\r\n");
    if (answer.rfind("HTTP/1.1 200 OK", 0) != 0 || body == std::string::npos) return samples;
    std::istringstream lines(answer.substr(body + 4));
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        // Split at the last space, since label values may hold spaces: a{b="c d"} 3 gives the
        // value 3.
        samples[line.substr(0, line.rfind(' '))] = line.substr(line.rfind(' ') + 1);
    }
    return samples;
}

}  // namespace client_test
