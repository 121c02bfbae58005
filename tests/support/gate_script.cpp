#include "gate_script.h"

#include "gate_client_service.h"
#include "gate_peer.h"
#include "tunnel/local_relay_mgr.h"

namespace client_test {

GateMessage::LoginResponse loginAnswer(unsigned retsult, const std::string& description,
                                       int relayPort) {
    GateMessage::LoginResponse r;
    r.set_retsult(retsult);
    r.set_description(description);
    r.set_myip("127.0.0.1");
    r.set_balance(0);
    r.set_relayip("127.0.0.1");
    r.set_relayport(static_cast<unsigned>(relayPort));
    return r;
}

size_t loginsAt(const GatePeer& gate) {
    size_t n = 0;
    for (const auto& f : gate.frames.snapshot()) {
        n += f.cmd == gatecmd::LOGIN && !f.isResponse ? 1 : 0;
    }
    return n;
}

void orderPort(GatePeer& gate, int port, int target) {
    GateMessage::NoticeClientListenRequest order;
    order.set_opttype(1);
    order.set_publicport(static_cast<unsigned>(port));
    order.set_localip("127.0.0.1");
    order.set_localport(static_cast<unsigned>(target));
    order.set_username("alice");
    gate.sendEvent(gatecmd::NOTICE_CLIENT_LISTEN, order);
}

bool accepts(int port) {
    for (const auto& p : Singleton<local_relay_mgr>::instance().snapshot().ports) {
        if (p.listenport == port) return true;
    }
    return false;
}

client_stats::Snapshot figures() { return Singleton<client_stats>::instance().snapshot(); }

}  // namespace client_test
