#pragma once

#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

// The console of the development and benchmark programs (devgate, devrelay,
// faultproxy, benchgate, benchrelay): their command line, read against a table of
// options; "PROGRAM: why" on standard error when they cannot run; event lines on
// standard output; and the loop that keeps a peer running until the operator or a
// signal stops it.
//
// Every program reads its command line the same way: "-h" or "--help" prints the
// usage on standard output (status 0); an unknown argument, or an option without its
// value, prints the usage on standard error (status 2); an option that refuses its
// value ends the program with "PROGRAM: why" (status 1).
//
// Threading: printLine() may be called from any thread; everything else from main().
class dev_console {
public:
    // One option of the command line; each takes the next argument as its value.
    struct option {
        std::string name;  // "-c", "--listen"
        // Takes the value. False, with a reason in error, ends the program.
        std::function<bool(const std::string& value, std::string& error)> take;
    };
    // An option whose value is kept as text, for the program to check once the whole
    // command line is read (the last one given counts).
    static option text(const std::string& name, std::string& into);
    // An option whose value is an endpoint, IP:PORT, refused at once when it is not one.
    static option endpoint(const std::string& name, boost::asio::ip::tcp::endpoint& into);

    // Whether the run functions print "PROGRAM stopped" once the peer has stopped, or
    // leave the last line to the peer's own stop().
    enum class stop_line { print, peer_prints };

    // program names the program in its messages; usage is its whole usage text.
    dev_console(const char* program, const char* usage);

    // Reads argv against options, in order. True to go on; false when the program is to
    // end now with status (help, a usage error, or a value an option refused).
    bool readArguments(int argc, char* argv[], const std::vector<option>& options,
                       int& status) const;
    // Prints the usage on standard error; returns 2, the status of a command line that
    // cannot be run.
    int usageError() const;
    // Prints "PROGRAM: why" on standard error; returns 1, the status of a program that
    // cannot run.
    int fail(const std::string& why) const;

    // Starts peer and runs the operator's commands on standard input through
    // peer.execute(line), printing each non-empty answer, until "quit" (answered
    // "ok quit") or SIGINT or SIGTERM; then stops the peer. End of input does not stop
    // it. Returns the program's exit status.
    template <class Peer>
    int runWithCommands(Peer& peer, stop_line last = stop_line::print) const {
        catchStopSignals();
        std::string error;
        if (!peer.start(error)) return fail(error);
        commandLoop([&peer](const std::string& line) { return peer.execute(line); });
        peer.stop();
        if (last == stop_line::print) printLine(name + " stopped");
        return 0;
    }

    // Starts peer, waits for SIGINT or SIGTERM, then stops the peer; standard input is
    // not read. Returns the program's exit status.
    template <class Peer>
    int runUntilStopSignal(Peer& peer, stop_line last = stop_line::print) const {
        const sigset_t signals = blockStopSignals();
        std::string error;
        if (!peer.start(error)) return fail(error);
        waitStopSignal(signals);
        peer.stop();
        if (last == stop_line::print) printLine(name + " stopped");
        return 0;
    }

    // Writes one line to standard output and flushes it, whole, from any thread.
    static void printLine(const std::string& line);

private:
    // From now on SIGINT and SIGTERM end commandLoop (without SA_RESTART, so that a
    // waiting poll() returns at once). Called before any thread starts.
    static void catchStopSignals();
    // Runs the commands of standard input through execute until "quit" or a stop signal.
    // Polls with a short time-out so that a stop signal is noticed even while no input
    // arrives.
    static void commandLoop(const std::function<std::string(const std::string& line)>& execute);
    // Blocks SIGINT and SIGTERM for this thread and every thread started after it, so
    // that they wait for waitStopSignal(). Called before any thread starts.
    static sigset_t blockStopSignals();
    static void waitStopSignal(const sigset_t& signals);

    const std::string name;
    const char* const usage;
};
