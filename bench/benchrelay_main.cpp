// benchrelay: the relay hop of the benchmark suite (scripts/bench.sh). Carries every
// tunnel with splice(2); answers the client's 78-byte handshake on its handshake
// listeners and forwards plainly on its forward listeners; the TLS listeners do the
// same behind a TLS server end.

#include <sys/resource.h>

#include <string>
#include <utility>
#include <vector>

#include "bench_relay.h"
#include "dev_console.h"
#include "net/endpoint_text.h"

namespace {

const char* const kUsage =
    "usage: benchrelay [--handshake IP:PORT]... [--forward IP:PORT=IP:PORT]...\n"
    "                  [--tls-cert FILE --tls-key FILE [--tls-handshake IP:PORT]...\n"
    "                   [--tls-forward IP:PORT=IP:PORT]...]\n"
    "\n"
    "The benchmark relay, on one I/O thread, moving bytes with splice(2).\n"
    "\n"
    "  --handshake IP:PORT        a listener for the client's relay connections: reads\n"
    "                             the 78-byte record, connects to the target named by\n"
    "                             the benchmark gate's flag, answers with 78 bytes and\n"
    "                             carries the tunnel\n"
    "  --forward IP:PORT=IP:PORT  a plain forwarder from the first endpoint to the second\n"
    "  --tls-handshake IP:PORT    as --handshake, with TLS toward the client\n"
    "  --tls-forward IP:PORT=IP:PORT\n"
    "                             as --forward, with TLS toward the client\n"
    "  --tls-cert FILE, --tls-key FILE\n"
    "                             the PEM certificate chain and key of the TLS listeners\n"
    "\n"
    "Port 0 binds an ephemeral port. Prints one line per listener (\"benchrelay\n"
    "handshake on IP:PORT\", \"benchrelay forward on IP:PORT to IP:PORT\", and\n"
    "\"benchrelay tls handshake ...\", \"benchrelay tls forward ...\"), one per failed\n"
    "tunnel, and the totals when SIGINT or SIGTERM stops it.\n";

}  // namespace

int main(int argc, char* argv[]) {
    const dev_console console("benchrelay", kUsage);
    bench_relay::options opts;
    // Builds an option handler that appends to the given vector, so a repeated option adds
    // listeners in command-line order. The capture refers to the vector inside opts, not to the
    // parameter, and so stays valid after this call returns; opts must outlive the argument
    // reading.
    const auto endpointInto = [](std::vector<bench_relay::endpoint>& into) {
        return [&into](const std::string& text, std::string& error) {
            bench_relay::endpoint ep;
            // Parsed into a local first, so bad text leaves the vector unchanged.
            if (!endpoint_text::parse(text, ep, error)) return false;
            into.push_back(ep);
            return true;
        };
    };
    // The same for listen and target pairs. The option name is captured by value, as a pointer to
    // a string literal, and serves only the error text, because two options share this code.
    const auto forwardInto = [](std::vector<std::pair<bench_relay::endpoint,
                                                      bench_relay::endpoint>>& into,
                                const char* option) {
        return [&into, option](const std::string& text, std::string& error) {
            const std::size_t eq = text.find('=');
            bench_relay::endpoint from;
            bench_relay::endpoint to;
            if (eq == std::string::npos || !endpoint_text::parse(text.substr(0, eq), from, error) ||
                !endpoint_text::parse(text.substr(eq + 1), to, error)) {
                // Overwrites the reason from whichever half failed; a missing '=' has set none at
                // all.
                error = std::string(option) + " wants IP:PORT=IP:PORT, got \"" + text + "\"";
                return false;
            }
            into.emplace_back(from, to);
            return true;
        };
    };
    int status = 0;
    if (!console.readArguments(argc, argv,
                               {{"--handshake", endpointInto(opts.handshake)},
                                {"--forward", forwardInto(opts.forward, "--forward")},
                                {"--tls-handshake", endpointInto(opts.tlsHandshake)},
                                {"--tls-forward", forwardInto(opts.tlsForward, "--tls-forward")},
                                dev_console::text("--tls-cert", opts.tlsCert),
                                dev_console::text("--tls-key", opts.tlsKey)},
                               status)) {
        return status;
    }
    // Checked here because a relay without listeners would start without an error and then wait
    // for a stop signal with nothing to serve.
    if (opts.handshake.empty() && opts.forward.empty() && opts.tlsHandshake.empty() &&
        opts.tlsForward.empty()) {
        return console.fail("no listener given");
    }
    // Certificate and key are required together, but only for TLS listeners; given without one,
    // they are accepted and not loaded.
    if ((!opts.tlsHandshake.empty() || !opts.tlsForward.empty()) &&
        (opts.tlsCert.empty() || opts.tlsKey.empty())) {
        return console.fail("TLS listeners need --tls-cert and --tls-key");
    }

    // Two sockets per tunnel and a pipe pair while bytes move: thousands of open
    // tunnels need more than the usual 1024 descriptors.
    rlimit limit{};
    // Raises the soft limit to the hard one, which needs no privilege. At two sockets each, 1024
    // descriptors would end at 512 tunnels even before any pipe is counted. A failure is ignored:
    // the relay then runs under the old limit and carries fewer tunnels.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }

    // Takes its own copy of opts and binds nothing yet; the sockets are opened when it is started,
    // after the limit has been raised.
    bench_relay relay(opts, dev_console::printLine);
    return console.runUntilStopSignal(relay, dev_console::stop_line::peer_prints);
}
