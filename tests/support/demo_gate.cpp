#include "demo_gate.h"

#include "log_text.h"
#include "process/util.h"
#include "text_file.h"
#include "wait_until.h"

namespace client_test {

std::string demoGateIni(int listenPort, int relayPort, const std::string& password, int mappedPort,
                        int targetPort) {
    return "[gate]\nlisten_ip=127.0.0.1\nlisten_port=" + std::to_string(listenPort) +
           "\nrelay_ip=127.0.0.1\nrelay_port=" + std::to_string(relayPort) +
           "\n[user.demo]\npassword_md5=" + util::getmd5(password) +
           "\nmap1=" + std::to_string(mappedPort) + " 127.0.0.1 " + std::to_string(targetPort) +
           "\n";
}

ChildOptions foregroundOptions(const ClientSandbox& box) {
    ChildOptions options;
    options.dir = box.dir;
    options.stdoutPath = box.dir + "/fg.out";
    options.stderrPath = box.dir + "/fg.err";
    return options;
}

std::string foregroundOutput(const ClientSandbox& box) { return readFile(box.dir + "/fg.out"); }

bool opensPort(const ClientSandbox& box, int port, std::size_t times,
               std::chrono::milliseconds limit) {
    return waitUntil(
        [&] {
            return countOf(foregroundOutput(box), "localport(" + std::to_string(port) + ")") >=
                   times;
        },
        limit);
}

}  // namespace client_test
