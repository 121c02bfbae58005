// benchgate: the gate of the benchmark suite (scripts/bench.sh). Takes any login,
// orders the configured port mappings and grants every tunnel at once.

#include <cstdio>
#include <string>

#include "bench_cli.h"
#include "bench_gate.h"
#include "dev_text.h"

namespace {

const char* const kUsage =
    "usage: benchgate --relay IP:PORT [--listen IP:PORT] [--map [USER@]PUBLICPORT=IP:PORT]...\n"
    "\n"
    "The benchmark gate. Answers every login with success and the relay endpoint,\n"
    "then orders the client to open each mapping (PUBLICPORT on the client, carried to\n"
    "IP:PORT at the far end). Every StartConnRequest is granted at once with a flag\n"
    "that names its target, which benchrelay follows.\n"
    "\n"
    "  --listen IP:PORT   where the gate listens (default 127.0.0.1:0, an ephemeral port)\n"
    "  --relay IP:PORT    the relay endpoint given to the client at login\n"
    "  --map [USER@]P=IP:PORT\n"
    "                     one port mapping, ordered after each login of USER (of every\n"
    "                     user when no USER@ is given); may be repeated\n"
    "\n"
    "Prints \"benchgate listening on IP:PORT\", one line per login and order, and the\n"
    "number of tunnels granted when SIGINT or SIGTERM stops it.\n";

int fail(const std::string& why) { return bench_cli::fail("benchgate", why); }

}  // namespace

int main(int argc, char* argv[]) {
    bench_gate::options opts;
    opts.listen = bench_gate::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
    bool haveRelay = false;
    std::string error;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--listen" && hasValue) {
            if (!bench_cli::parseEndpoint(argv[++i], opts.listen, error)) return fail(error);
        } else if (arg == "--relay" && hasValue) {
            if (!bench_cli::parseEndpoint(argv[++i], opts.relay, error)) return fail(error);
            haveRelay = true;
        } else if (arg == "--map" && hasValue) {
            const std::string text = argv[++i];
            const std::size_t at = text.find('@');
            const std::size_t from = at == std::string::npos ? 0 : at + 1;
            const std::size_t eq = text.find('=');
            long publicport = 0;
            bench_gate::mapping m;
            if (at != std::string::npos) m.user = text.substr(0, at);
            if (eq == std::string::npos || eq < from ||
                !dev_text::parseNumber(text.substr(from, eq - from), 1, 65535, publicport) ||
                !bench_cli::parseEndpoint(text.substr(eq + 1), m.target, error)) {
                return fail("--map wants [USER@]PUBLICPORT=IP:PORT, got \"" + text + "\"");
            }
            m.publicport = static_cast<unsigned>(publicport);
            opts.maps.push_back(m);
        } else {
            std::fputs(kUsage, stderr);
            return 2;
        }
    }
    if (!haveRelay) return fail("--relay IP:PORT is required");

    const sigset_t stopSignals = bench_cli::blockStopSignals();

    bench_gate gate(opts, bench_cli::printLine);
    if (!gate.start(error)) return fail(error);
    bench_cli::waitStopSignal(stopSignals);
    gate.stop();
    return 0;
}
