// faultproxy: a TCP proxy that injects faults (delays, stalls, lost bytes, cuts and
// black-holes) between a program and its server; commands on standard input.

#include <csignal>
#include <string>

#include "dev_console.h"
#include "dev_text.h"
#include "fault_proxy.h"

namespace {

// The command list mirrors what fault_proxy::execute() accepts, so the two must change together.
// The exception is quit, which execute() does not know and would answer as an unknown command.
const char* const kUsage =
    "usage: faultproxy --listen IP:PORT --target IP:PORT\n"
    "\n"
    "Accepts connections on the listen address (port 0: an ephemeral port) and carries\n"
    "each to the target, bending the bytes as the commands say. Prints\n"
    "\"faultproxy listening on IP:PORT to IP:PORT\", then one line per connection.\n"
    "\n"
    "Commands on standard input, one per line, each answered \"ok ...\" or \"error ...\".\n"
    "\"up\" is from the client to the target; #N names one connection (numbered from 1\n"
    "in the order they were accepted), otherwise a command applies to every open one\n"
    "and, except cut-now and blackhole, to every later one:\n"
    "  delay MS [#N]                      hold each chunk MS milliseconds\n"
    "  pause [up|down|both] [#N]          stop reading\n"
    "  resume [#N]                        read again\n"
    "  drop [up|down|both] [#N]           read and discard; the sockets stay open\n"
    "  pass [#N]                          undo delay, pause, drop and cut-at\n"
    "  cut fin|rst [up|down BYTES] [#N]   close both ends now, or once BYTES have passed\n"
    "  blackhole [#N]                     drop the client's packets in the kernel\n"
    "                                     (nftables, as root) and stop reading and writing\n"
    "  stats                              connections, bytes, cuts, black-holes, faults\n"
    "  quit                               stop\n"
    "End of standard input does not stop the proxy; SIGINT or SIGTERM does.\n";

}  // namespace

int main(int argc, char* argv[]) {
    const dev_console console("faultproxy", kUsage);
    std::string listenText;
    std::string targetText;
    int status = 0;
    // On false there is nothing left to run, and status already holds the exit code.
    if (!console.readArguments(
            argc, argv,
            {dev_console::text("--listen", listenText), dev_console::text("--target", targetText)},
            status)) {
        return status;
    }
    // Both strings start out empty, so an option that was left out is caught here; neither address
    // has a default at this level.
    if (listenText.empty() || targetText.empty()) return console.usageError();
    fault_proxy::options opts;
    std::string error;
    // The listen address is parsed first and a failure skips the second call, so error describes
    // the first bad address.
    if (!dev_text::endpointFields(listenText, opts.listen_ip, opts.listen_port, error) ||
        !dev_text::endpointFields(targetText, opts.target_ip, opts.target_port, error)) {
        return console.fail(error);
    }

    // Writing to a pipe or socket whose reader has gone then returns an error instead of killing
    // the process. The setting is process-wide and is made before any I/O thread exists.
    std::signal(SIGPIPE, SIG_IGN);
    // Constructing binds nothing; the port is taken in start(). printLine is called from the I/O
    // thread as well.
    fault_proxy proxy(opts, dev_console::printLine);
    // The proxy outlives this call, and its destructor runs stop(), so the I/O thread is joined
    // before main returns.
    return console.runWithCommands(proxy);
}
