/*
 * Runs a proxy in a temporary folder of its own and learns its port by watching which listening
 * socket the process holds. The constructor repeats spawn, waitListening and stop until a port is
 * found or 20 tries are used up. The methods share pid: it is -1 whenever there is no child left
 * to stop, also after waitListening has seen the child end, and stop then does nothing.
 */
#include "proxy_process.h"

#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>

#include "child_process.h"
#include "port_for_the_client.h"
#include "process_probe.h"
#include "text_file.h"
#include "wait_until.h"

using client_test::ProcessProbe;

proxy_process::proxy_process(kind_t kind, const std::string& user, const std::string& password)
    : pid(-1), boundPort(0) {
    char pattern[] = "/tmp/proxy-XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a writable array, not a string
    // literal.
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = pattern;
    for (int tries = 0; tries < 20 && boundPort == 0; ++tries) {
        unsigned short wanted = 0;  // microsocks: the kernel's choice
        std::vector<std::string> args;
        if (kind == tinyproxy) {
            wanted = portForTheClient();
            const std::string conf = dir + "/tinyproxy.conf";
            // The stream is closed at the end of this block, before spawn, so the proxy finds the
            // whole configuration on disk.
            std::ofstream f(conf);
            f << "Port " << wanted << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 50\n"
              << "LogLevel Info\nLogFile \"" << dir << "/tinyproxy.log\"\n";
            if (!user.empty()) f << "BasicAuth " << user << " " << password << "\n";
            args = {"tinyproxy", "-d", "-c", conf};
        } else {
            args = {"microsocks", "-i", "127.0.0.1", "-p", "0"};
            if (!user.empty()) args.insert(args.end(), {"-u", user, "-P", password});
        }
        spawn(args);
        boundPort = waitListening(wanted);
        if (boundPort == 0) stop();  // could not bind: try another port
    }
    if (boundPort == 0) {
        throw std::runtime_error(std::string(kind == tinyproxy ? "tinyproxy" : "microsocks") +
                                 " did not start: " + output());
    }
}

proxy_process::~proxy_process() {
    // The proxy writes its output and log into dir, so it has to end before the folder is removed.
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

std::string proxy_process::output() const {
    return client_test::readFile(dir + "/out.txt") + client_test::readFile(dir + "/tinyproxy.log");
}

void proxy_process::spawn(const std::vector<std::string>& args) {
    client_test::ChildOptions options;
    options.stdoutPath = dir + "/out.txt";
    try {
        pid = client_test::spawnChild(args, options);
    } catch (const std::runtime_error& e) {
        pid = -1;
        throw std::runtime_error(std::string(e.what()) + " (scripts/deps.sh installs it)");
    }
}

void proxy_process::stop() {
    if (pid <= 0) return;
    client_test::stopChild(pid, std::chrono::seconds(5));
    pid = -1;
}

unsigned short proxy_process::waitListening(unsigned short wanted) {
    unsigned short found = 0;
    // The wait ends early both for a port found and for a child that has ended; found tells them
    // apart, staying 0 for the second and for a timeout.
    waitUntil(
        [&] {
            int status = 0;
            if (pid <= 0) return true;
            // WNOHANG makes this a look, not a wait. A child that has ended is reaped by it, so
            // pid must be reset, or stop would act on a number that may be reused.
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;  // ended before it listened
                return true;
            }
            const std::set<std::string> mine = ProcessProbe::socketInodes(std::to_string(pid));
            // A child that has not yet become the proxy can still hold sockets inherited from the
            // test. Leaving out those the test holds itself keeps a listener of the test from
            // being taken for the proxy's.
            const std::set<std::string> ours = ProcessProbe::socketInodes("self");
            for (const ProcessProbe::TcpSocket& s : ProcessProbe::tcpSockets()) {
                // With wanted 0 any listening port of the proxy will do; with 8100, say, a
                // listener on another port is passed over.
                if (s.state == "0A" && mine.count(s.inode) && !ours.count(s.inode) &&
                    (wanted == 0 || s.localPort == wanted)) {
                    found = s.localPort;
                    return true;
                }
            }
            return false;
        },
        std::chrono::seconds(10));
    return found;
}
