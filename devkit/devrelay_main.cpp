// devrelay: the development relay server. Pairs an "a" and a "b" connection that
// present the same connection flag and carries bytes between them.

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "dev_console.h"
#include "dev_relay.h"
#include "dev_text.h"

namespace {

const char* const kUsage =
    "usage: devrelay [-c FILE] [--listen IP:PORT] [--pair-timeout SEC]\n"
    "\n"
    "The development relay. Every connection sends a 78-byte record: a role letter\n"
    "(a or b) and a 77-byte connection flag. An \"a\" and a \"b\" with the same flag\n"
    "are paired: each gets a 78-byte answer (its own role letter and the flag), then\n"
    "bytes flow both ways unchanged until either side closes. A connection not paired\n"
    "within the pair timeout is closed, and so are a second connection of the same\n"
    "role for a waiting flag and any other role letter.\n"
    "\n"
    "  -c FILE             INI file with a [relay] section:\n"
    "                        listen_ip=127.0.0.1   listen_port=7000   pair_timeout=30\n"
    "                        tls_cert_file=relay.pem    ; TLS: certificate chain (PEM)\n"
    "                        tls_key_file=relay.key     ;   and its key; both absent: plain\n"
    "                        tls_client_ca_file=ca.pem  ; with TLS: demand client certificates\n"
    "  --listen IP:PORT    overrides listen_ip and listen_port (port 0: ephemeral)\n"
    "  --pair-timeout SEC  overrides pair_timeout\n"
    "\n"
    "With TLS, a connection that opens with a TLS handshake is served over TLS and\n"
    "any other stays plain (the gate's far end connects plain).\n"
    "\n"
    "Prints \"devrelay listening on IP:PORT\" (and \"devrelay speaks TLS\" with TLS),\n"
    "then one line per event (flags masked).\n"
    "SIGINT or SIGTERM stops it.\n";

}  // namespace

int main(int argc, char* argv[]) {
    dev_relay::options opts;
    std::string configPath;
    std::string listenText;
    std::string timeoutText;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "-c" && hasValue) {
            configPath = argv[++i];
        } else if (arg == "--listen" && hasValue) {
            listenText = argv[++i];
        } else if (arg == "--pair-timeout" && hasValue) {
            timeoutText = argv[++i];
        } else {
            std::fputs(kUsage, stderr);
            return 2;
        }
    }
    std::string error;
    if (!configPath.empty() && !dev_relay::loadOptions(configPath, opts, error))
        return dev_console::fail("devrelay", error);
    if (!listenText.empty() &&
        !dev_text::parseEndpoint(listenText, opts.listen_ip, opts.listen_port, error)) {
        return dev_console::fail("devrelay", error);
    }
    if (!timeoutText.empty()) {
        long seconds = 0;
        if (!dev_text::parseNumber(timeoutText, 1, 86400, seconds)) {
            return dev_console::fail("devrelay",
                                     "--pair-timeout must be a number of seconds from 1 to 86400");
        }
        opts.pair_timeout = std::chrono::seconds(seconds);
    }

    // A shell starts background jobs with SIGINT ignored; the stop signals are ours.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    // Blocked before any thread starts, so that every thread inherits the mask and
    // the signals wait for sigwait below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    dev_relay relay(opts, dev_console::printLine);
    if (!relay.start(error)) return dev_console::fail("devrelay", error);
    int sig = 0;
    sigwait(&stopSignals, &sig);
    relay.stop();
    dev_console::printLine("devrelay stopped");
    return 0;
}
