// benchgate: the gate of the benchmark suite (scripts/bench.sh). Takes any login,
// orders the configured port mappings and grants every tunnel at once.

#include <string>

#include "bench_gate.h"
#include "dev_console.h"
#include "dev_text.h"
#include "net/endpoint_text.h"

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

// [USER@]PUBLICPORT=IP:PORT into a mapping; false for anything else.
bool parseMapping(const std::string& text, bench_gate::mapping& m) {
    const std::size_t at = text.find('@');
    // Without an '@' the port starts at index 0 and the user stays empty, which the gate takes as
    // any user; "@8080=..." has the same effect.
    const std::size_t from = at == std::string::npos ? 0 : at + 1;
    const std::size_t eq = text.find('=');
    long publicport = 0;
    std::string error;
    if (at != std::string::npos) m.user = text.substr(0, at);
    // An '@' behind the '=' makes eq smaller than from. Rejecting it here also keeps the unsigned
    // eq - from from wrapping around.
    if (eq == std::string::npos || eq < from ||
        !dev_text::parseNumber(text.substr(from, eq - from), 1, 65535, publicport) ||
        !endpoint_text::parse(text.substr(eq + 1), m.target, error)) {
        return false;
    }
    m.publicport = static_cast<unsigned>(publicport);
    return true;
}

}  // namespace

int main(int argc, char* argv[]) {
    const dev_console console("benchgate", kUsage);
    bench_gate::options opts;
    // Set before the arguments are read, so that --listen replaces it.
    opts.listen = bench_gate::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
    // The relay has no default, and an endpoint left unset looks like any other value, so its
    // presence is tracked separately.
    bool haveRelay = false;
    const auto takeRelay = [&](const std::string& text, std::string& error) {
        haveRelay = endpoint_text::parse(text, opts.relay, error);
        return haveRelay;
    };
    const auto takeMap = [&opts](const std::string& text, std::string& error) {
        bench_gate::mapping m;
        if (!parseMapping(text, m)) {
            // Replaces the parser's own reason, because the fault may lie in the user, port or
            // target part; the message shows the whole form instead.
            error = "--map wants [USER@]PUBLICPORT=IP:PORT, got \"" + text + "\"";
            return false;
        }
        opts.maps.push_back(m);
        return true;
    };
    int status = 0;
    // A false return means that the program should end now, with the exit status left in status.
    if (!console.readArguments(argc, argv,
                               {dev_console::endpoint("--listen", opts.listen),
                                {"--relay", takeRelay},
                                {"--map", takeMap}},
                               status)) {
        return status;
    }
    if (!haveRelay) return console.fail("--relay IP:PORT is required");

    // The gate copies opts, so the arguments must be complete by now. Its destructor calls stop(),
    // which does nothing if the gate has already been stopped.
    bench_gate gate(opts, dev_console::printLine);
    return console.runUntilStopSignal(gate, dev_console::stop_line::peer_prints);
}
