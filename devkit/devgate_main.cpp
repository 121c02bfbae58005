// devgate: the development gate server. Logs clients in, sends them listen orders,
// grants connection flags and plays the far end of every tunnel through the relay;
// operator commands arrive one per line on standard input.

#include <string>

#include "dev_console.h"
#include "dev_gate.h"
#include "dev_text.h"

namespace {

const char* const kUsage =
    "usage: devgate -c FILE [--listen IP:PORT]\n"
    "\n"
    "The development gate. FILE is an INI file:\n"
    "  [gate]\n"
    "  listen_ip=127.0.0.1\n"
    "  listen_port=7777          ; 0: an ephemeral port\n"
    "  relay_ip=127.0.0.1        ; the relay sent in every LoginResponse\n"
    "  relay_port=7000\n"
    "  tls_cert_file=gate.pem    ; TLS on the client links: certificate chain (PEM)\n"
    "  tls_key_file=gate.key     ;   and its key; both absent: plain links\n"
    "  tls_client_ca_file=ca.pem ; with TLS: demand client certificates from this CA\n"
    "  [user.demo]               ; one section per user\n"
    "  password_md5=<32 lowercase hex MD5 of the password>\n"
    "  map1=8080 127.0.0.1 8000  ; listen order after each login: PUBLICPORT LOCALIP LOCALPORT\n"
    "\n"
    "Prints \"devgate listening on IP:PORT\", then one line per event (flags masked).\n"
    "A connection flag is granted only for a target mapped for that user (map lines and\n"
    "the listen command); the gate then connects to the relay as role \"a\" and on to\n"
    "the target.\n"
    "\n"
    "Commands on standard input, one per line, each answered \"ok ...\" or \"error ...\":\n"
    "  push USER TEXT...                          a pushed message\n"
    "  logout USER DESCRIPTION...                 a forced logout\n"
    "  listen USER PUBLICPORT LOCALIP LOCALPORT   open a mapping (opttype 1)\n"
    "  unlisten USER PUBLICPORT                   close it (opttype 0)\n"
    "  order USER OPTTYPE PUBLICPORT              a listen order with any opttype\n"
    "  drop                                       close every client link\n"
    "  refuse USER CODE                           answer USER's logins with CODE (0 undoes)\n"
    "  startconn grant|refuse CODE|empty|silent   how to answer StartConnRequest\n"
    "  startconn external PREFIX                  grant PREFIX0, PREFIX1, ... and play no\n"
    "                                             far end (someone else plays it)\n"
    "  startconn delay MS                         answer StartConnRequest MS after it\n"
    "                                             came, as a distant gate (0: at once)\n"
    "  quit                                       stop\n"
    "End of standard input does not stop the gate; SIGINT or SIGTERM does.\n";

}  // namespace

// console and opts are declared before the gate, so they are destroyed after it and outlive its
// run.
int main(int argc, char* argv[]) {
    const dev_console console("devgate", kUsage);
    std::string configPath;
    std::string listenText;
    int status = 0;
    // On false the console has already chosen the exit status, so main passes it on unchanged.
    if (!console.readArguments(
            argc, argv,
            {dev_console::text("-c", configPath), dev_console::text("--listen", listenText)},
            status)) {
        return status;
    }
    // The gate has no built-in configuration to fall back on: without -c, or with an empty path,
    // it does not start.
    if (configPath.empty()) return console.usageError();
    dev_gate::options opts;
    std::string error;
    if (!dev_gate::loadOptions(configPath, opts, error)) return console.fail(error);
    if (!listenText.empty() &&
        !dev_text::endpointFields(listenText, opts.listen_ip, opts.listen_port, error)) {
        return console.fail(error);
    }

    dev_gate gate(opts, dev_console::printLine);
    // Blocks until the gate is stopped, by the quit command or a signal; the result becomes the
    // exit status.
    return console.runWithCommands(gate);
}
