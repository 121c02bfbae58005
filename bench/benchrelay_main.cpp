// benchrelay: the relay hop of the benchmark suite (scripts/bench.sh). Carries every
// tunnel with splice(2); answers the client's 78-byte handshake on its handshake
// listeners and forwards plainly on its forward listeners.

#include <sys/resource.h>

#include <string>

#include "bench_relay.h"
#include "dev_console.h"
#include "endpoint_text.h"

namespace {

const char* const kUsage =
    "usage: benchrelay [--handshake IP:PORT]... [--forward IP:PORT=IP:PORT]...\n"
    "\n"
    "The benchmark relay, on one I/O thread, moving bytes with splice(2).\n"
    "\n"
    "  --handshake IP:PORT        a listener for the client's relay connections: reads\n"
    "                             the 78-byte record, connects to the target named by\n"
    "                             the benchmark gate's flag, answers with 78 bytes and\n"
    "                             carries the tunnel\n"
    "  --forward IP:PORT=IP:PORT  a plain forwarder from the first endpoint to the second\n"
    "\n"
    "Port 0 binds an ephemeral port. Prints one line per listener (\"benchrelay\n"
    "handshake on IP:PORT\", \"benchrelay forward on IP:PORT to IP:PORT\"), one per failed\n"
    "tunnel, and the totals when SIGINT or SIGTERM stops it.\n";

}  // namespace

int main(int argc, char* argv[]) {
    const dev_console console("benchrelay", kUsage);
    bench_relay::options opts;
    const auto takeHandshake = [&opts](const std::string& text, std::string& error) {
        bench_relay::endpoint ep;
        if (!endpoint_text::parse(text, ep, error)) return false;
        opts.handshake.push_back(ep);
        return true;
    };
    const auto takeForward = [&opts](const std::string& text, std::string& error) {
        const std::size_t eq = text.find('=');
        bench_relay::endpoint from;
        bench_relay::endpoint to;
        if (eq == std::string::npos || !endpoint_text::parse(text.substr(0, eq), from, error) ||
            !endpoint_text::parse(text.substr(eq + 1), to, error)) {
            error = "--forward wants IP:PORT=IP:PORT, got \"" + text + "\"";
            return false;
        }
        opts.forward.emplace_back(from, to);
        return true;
    };
    int status = 0;
    if (!console.readArguments(argc, argv,
                               {{"--handshake", takeHandshake}, {"--forward", takeForward}},
                               status)) {
        return status;
    }
    if (opts.handshake.empty() && opts.forward.empty()) return console.fail("no listener given");

    // Two sockets per tunnel and a pipe pair while bytes move: thousands of open
    // tunnels need more than the usual 1024 descriptors.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }

    bench_relay relay(opts, dev_console::printLine);
    return console.runUntilStopSignal(relay, dev_console::stop_line::peer_prints);
}
