// benchrelay: the relay hop of the benchmark suite (scripts/bench.sh). Carries every
// tunnel with splice(2); answers the client's 78-byte handshake on its handshake
// listeners and forwards plainly on its forward listeners.

#include <sys/resource.h>

#include <cstdio>
#include <string>

#include "bench_cli.h"
#include "bench_relay.h"
#include "dev_text.h"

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

int fail(const std::string& why) { return bench_cli::fail("benchrelay", why); }

}  // namespace

int main(int argc, char* argv[]) {
    bench_relay::options opts;
    std::string error;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--handshake" && hasValue) {
            bench_relay::endpoint ep;
            if (!bench_cli::parseEndpoint(argv[++i], ep, error)) return fail(error);
            opts.handshake.push_back(ep);
        } else if (arg == "--forward" && hasValue) {
            const std::string text = argv[++i];
            const std::size_t eq = text.find('=');
            bench_relay::endpoint from;
            bench_relay::endpoint to;
            if (eq == std::string::npos ||
                !bench_cli::parseEndpoint(text.substr(0, eq), from, error) ||
                !bench_cli::parseEndpoint(text.substr(eq + 1), to, error)) {
                return fail("--forward wants IP:PORT=IP:PORT, got \"" + text + "\"");
            }
            opts.forward.emplace_back(from, to);
        } else {
            std::fputs(kUsage, stderr);
            return 2;
        }
    }
    if (opts.handshake.empty() && opts.forward.empty()) return fail("no listener given");

    // Two sockets per tunnel and a pipe pair while bytes move: thousands of open
    // tunnels need more than the usual 1024 descriptors.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }

    const sigset_t stopSignals = bench_cli::blockStopSignals();

    bench_relay relay(opts, bench_cli::printLine);
    if (!relay.start(error)) return fail(error);
    bench_cli::waitStopSignal(stopSignals);
    relay.stop();
    return 0;
}
