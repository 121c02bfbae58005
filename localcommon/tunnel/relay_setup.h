#pragma once

#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "dial/dialer.h"
#include "proxy/proxy_settings.h"
#include "relay/relay_exchange.h"
#include "relay/relay_name_cache.h"
#include "relay/relay_record.h"

class local_relay_connection;

// The relay side's way into its data phase: the dial (resolve, connect, proxy, TLS:
// the dialer), then the 78-byte record of role letter and connection flag and the
// relay's 78-byte answer (one exchange, over the socket or the TLS stream alike:
// relay_exchange.h). Each step that completes is progress for the owner's watchdog;
// a step that fails is logged and counted, and the tunnel ends. Once the answer is
// in, both sides of the tunnel start moving bytes.
//
// Early (relay_early_dial): the dial starts at the accept, while the gate answers the
// flag call, and stops short of the record; the flag, once granted, completes the
// record, and it goes out as soon as both are there. The bytes are the same, only
// earlier:
//
//   accept ──> startEarly(): dial ─────────────> dialed, waiting
//         └──> flag call ──────> setFlag(), start() ──┴──> record ──> answer
//
// Threading: a member of its relay side, on that connection's thread; every handler
// holds the connection (and so this object).
class relay_setup {
public:
    // hello is the record's content: role letter followed by the connection flag.
    relay_setup(local_relay_connection& owner, const std::string& hello);

    relay_setup(const relay_setup&) = delete;
    relay_setup& operator=(const relay_setup&) = delete;

    // Before the tunnel starts: the proxy to reach the relay through (the default,
    // none: directly), and the cache of relay names (null: every tunnel resolves a
    // name itself).
    void useProxy(const std::shared_ptr<const proxy_settings>& settings) { proxy = settings; }
    void useNameCache(relay_name_cache* cache) { names = cache; }

    // Sets out for the relay; after startEarly(), the flag is in: the record goes out
    // once the dial is done (at once if it is).
    void start();
    // Dials the relay before the flag is known; the record waits for start().
    void startEarly();
    // The granted flag, behind the role letter (dialed early, before start()).
    void setFlag(const std::string& connflag) { hello = hello.substr(0, 1) + connflag; }
    // Only a host name or address and a real port are dialed.
    static bool dialable(const std::string& host, int port);
    // Ends a dial under way (the owner's stop); nothing otherwise.
    void cancel();

private:
    // Resolve, connect, proxy, TLS: the dialer.
    void dialRelay();
    // The dialer's outcome (connect, proxy, TLS): the relay's stream, or why not.
    void handle_dialed(const dialer::error& err, dial_stream& stream,
                       const boost::asio::ip::tcp::endpoint& used);
    // The TCP connection to the relay (or its proxy) stands; the dialer goes on.
    void on_relay_connected(const boost::asio::ip::tcp::endpoint& used);
    // The relay is reached (ec empty): logged, the watchdog runs; else the tunnel ends.
    void handle_remote_connect(const boost::system::error_code& ec);
    // The connection to the relay (or its proxy) failed: line is logged, the failure
    // counted, and the tunnel ends.
    void connectFailed(const std::string& line);
    void handshakeFailed(const boost::system::error_code& ec, const std::string& reason);
    // Writes the record and reads the relay's answer; then the data phase starts on
    // both sides.
    void sendRecord();
    void handle_exchange(const boost::system::error_code& ec, relay_exchange_step step);

    bool viaProxy() const { return proxy && proxy->enabled(); }

    local_relay_connection& owner;
    // Role letter followed by the connection flag.
    std::string hello;
    // Dialed before the flag (startEarly); whether start() has come (the record may
    // go); whether the dial is done, its stream held by the owner.
    bool early = false;
    bool recordWanted = false;
    bool dialed = false;
    // The TCP connection to the relay (or its proxy) stands.
    bool tcpUp = false;
    // The record this side sends.
    unsigned char record[RELAY_RECORD_LEN];
    // The relay's answer as it arrives.
    relay_record cmd;
    // Null, or disabled settings: directly.
    std::shared_ptr<const proxy_settings> proxy;
    relay_name_cache* names = nullptr;
    // The way to the relay while it is under way; null otherwise.
    std::shared_ptr<dialer> dial;
    // Where the TCP connection went (the relay, or the proxy).
    boost::asio::ip::tcp::endpoint usedAddress;
};
