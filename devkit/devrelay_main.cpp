// devrelay: the development relay server. Pairs an "a" and a "b" connection that
// present the same connection flag and carries bytes between them.

#include <string>

#include "dev_console.h"
#include "dev_relay.h"
#include "dev_text.h"

namespace {

// Starts the relay from its command line and runs it until a stop signal. Settings are layered:
// the defaults in dev_relay::options, then the INI file if one is named, then the --listen and
// --pair-timeout texts. Each layer is checked as it is applied, and the first bad one ends main
// through console.fail before a relay is built.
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
    const dev_console console("devrelay", kUsage);
    std::string configPath;
    std::string listenText;
    // The timeout is kept as text until the file has been read, so that an empty string can mean
    // "not given" and leave the file's value alone.
    std::string timeoutText;
    int status = 0;
    if (!console.readArguments(
            argc, argv,
            {dev_console::text("-c", configPath), dev_console::text("--listen", listenText),
             dev_console::text("--pair-timeout", timeoutText)},
            status)) {
        return status;
    }
    dev_relay::options opts;
    std::string error;
    // The file is optional here: without -c the left operand is false, loadOptions is not called
    // and the defaults stand.
    if (!configPath.empty() && !dev_relay::loadOptions(configPath, opts, error))
        return console.fail(error);
    // Runs after the file so that the command line wins; address and port are replaced together,
    // never one alone.
    if (!listenText.empty() &&
        !dev_text::endpointFields(listenText, opts.listen_ip, opts.listen_port, error)) {
        return console.fail(error);
    }
    if (!timeoutText.empty()) {
        long seconds = 0;
        // 0 is refused, so a timeout cannot be switched off from here, and 45s is refused because
        // of its letter.
        if (!dev_text::parseNumber(timeoutText, 1, 86400, seconds)) {
            return console.fail("--pair-timeout must be a number of seconds from 1 to 86400");
        }
        // With pair_timeout=30 in the file and --pair-timeout 45, the relay gets 45 seconds.
        opts.pair_timeout = std::chrono::seconds(seconds);
    }

    dev_relay relay(opts, dev_console::printLine);
    // Unlike the gate, the relay is not run with commands, so a signal is the way to end it.
    return console.runUntilStopSignal(relay);
}
