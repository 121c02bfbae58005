#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/system/error_code.hpp>

#include "tunnel/local_linger.h"
#include "tunnel/tls_close.h"
#include "tunnel/tunnel_host.h"
#include "stats/client_stats.h"
#include "tunnel/local_relay_base_connection.h"
#include "relay/relay_timings.h"
#include "tls/tls_client_context.h"
#include "tunnel/tunnel_gauge.h"
#include "tunnel/relay_setup.h"
#include "tunnel/tunnel_pump.h"

class local_relay_pair;
class local_relay_connection;
typedef std::shared_ptr<local_relay_connection> ConnectionPtr;

// One side of a tunnel. The local side carries a socket accepted on a listening
// port; the relay side connects to the relay, sends the 78-byte record of role
// letter and connection flag, and waits for the relay's 78-byte answer (one
// exchange, over the socket or the TLS stream alike: relay_exchange.h). Then each
// side moves the bytes that arrive on its own socket into its partner's socket,
// until either end closes; the first side to stop takes the other with it and
// reports the end of the tunnel to its pair, once.
//
//   local program <--> [local side] ==partner== [relay side] <--> relay
//                       moves local -> relay     moves relay -> local
//
// The moves are the side's pump's (tunnel_pump): a pipe or a buffer while bytes move,
// one move in flight per direction, neither held while idle.
//
// How a tunnel ends:
//
//   local program ends first   local side: 500 ms grace (relay -> local goes on),
//                              then both close; a TLS relay side says close_notify
//                              first and closes once answered, or after 1 s
//   relay ends cleanly         relay side: stops (close_notify back under TLS); the
//   (FIN, TLS close_notify)    tunnel is reported ended to the pair at once
//                              local side: every byte read from the relay is already
//                              in the local socket; shutdown(SHUT_WR) puts the end of
//                              stream behind it; then a lingering close: what the
//                              program still sends is read and dropped (MSG_TRUNC, no
//                              buffer) until it closes, linger_idle passes without
//                              input or linger_total in all; then close. A close with
//                              unread input would be answered by a reset that throws
//                              the undelivered bytes away.
//   relay fails (reset, read   relay side: stops, "relayFailed|" with reason=reset or
//   or write error, TLS end    reason=truncated, counted
//   without close_notify)      local side: every byte read from the relay is already
//                              in the local socket; it lingers (input read and dropped)
//                              until its send queue has drained (SIOCOUTQ 0) or the
//                              lingering close's limits pass, then closes with
//                              SO_LINGER 0: the program reads all it was sent, then a
//                              reset, never a clean end of a cut answer. A write that
//                              meets a broken pipe (a reset behind the relay's end of
//                              stream) is no end yet: the relay side reads on to it
//   the process stops          local_relay_mgr's end: a tunnel still carrying data
//   (not a handover)           (see carryingData), or whose program spoke last (it
//                              waits for an answer), is cut, both sockets reset at
//                              once; an idle one ends as if the local program had
//                              closed
//
// A TLS relay side that ends cleanly says close_notify only once no write of its
// partner's move into its stream is in flight: a TLS stream takes one write at a
// time, and a shutdown queued behind a write completes without ever writing its
// alert. The partner's pump holds the relay side (writingInto) until that write completes;
// the close itself is tls_close's.
//
// The lingering close is local_linger's: the local socket lives on alone, registered
// with its host (the tunnel registry), which closes it at once when it goes. The
// host, handed in at construction, is the only thing outside the tunnel a side talks
// to: it hears of the lingering close and holds the counters.
//
// Threading: both sides of a tunnel live on one I/O context, run by one thread, so
// every handler of both (I/O completions, timers, and the calls one side posts for
// the other) runs on that thread, one at a time: the fields below, the moves and the
// writes into the partner's socket need no lock. Before linking (an accepted
// connection waiting for the gate's answer) nothing is pending on the connection,
// and the thread that holds it may call stop(false). Not so once it dials early: its
// relay side dials and its socket is watched on its context, so whatever the gate's
// answer does to it is posted there (closeUngranted, the pair's start). A lingering local side runs on
// its own context alone; local_relay_mgr's destructor calls endLinger once the pool's
// threads are gone.
class local_relay_connection : public local_relay_base_connection,
                               public std::enable_shared_from_this<local_relay_connection> {
public:
    // Listen side: a plain socket to accept into (its pair comes with setPair). isLocal
    // is set; it has no set-up of its own.
    local_relay_connection(IOService& io, tunnel_host& host, const std::string& peerip,
                           int peerport, const relay_timings& timings = relay_timings());
    // Relay side: role "a" when roleA is set, else "b"; the record is role + connflag,
    // and key the tunnel's id its lines are logged under. With tls the connection
    // speaks TLS to the relay (verified as tls says); null: plain TCP.
    local_relay_connection(bool roleA, IOService& io, tunnel_host& host,
                           const std::shared_ptr<const tls_client_context>& tls,
                           const std::shared_ptr<local_relay_pair>& pair, const std::string& key,
                           const std::string& connflag, const std::string& relayip,
                           int relayport, const relay_timings& timings = relay_timings());
    virtual ~local_relay_connection();

    // Local side: starts as if the accepted socket had just connected (the watchdog;
    // no-delay it has from its listener) and has the relay side started.
    void handle_local_connect(const boost::system::error_code& ec);
    // Relay side: sets out for the relay (resolve, connect, proxy, TLS: the dialer);
    // always 0.
    int startRemote();
    // Ends this side: closes its socket and timer, tells the partner unless the stop
    // came from it, and reports the end of the tunnel to the pair if it still has
    // one. Later calls do nothing.
    void stop(bool frompartner);

    // ---- relay_early_dial: the relay side dialed while the gate answers ----------
    // Local side, at the accept and before the flag call goes out: holds relaySide,
    // whose dial starts now, and watches for the local program leaving before the
    // flag. Its end (refused, failed, the program gone) closes relaySide unused.
    void dialEarly(const ConnectionPtr& relaySide);
    // Whether dialEarly() was called; safe on any thread once the flag call is out.
    bool dialedEarly() const { return earlyDialed.load(std::memory_order_acquire); }
    // Local side, on its thread, once the flag is granted: the early relay side (null
    // once dropped), unlinked; the watch ends.
    ConnectionPtr takeEarly();
    // Local side, on its thread: no tunnel for it (why: "refused", "failed",
    // "relay_loop"); the early relay side closes unused.
    void closeUngranted(const char* why);
    // Relay side: dials now; the record waits for grant() and startRemote().
    void startEarly();
    // Relay side, dialed early: the granted flag completes its record.
    void grant(const std::string& connflag);
    // Relay side, dialed early and never granted: closed without a byte sent,
    // counted and logged at Debug with why.
    void unused(const char* why);
    // Whether this side dials (or reached) host:port.
    bool leadsTo(const std::string& host, int port) const {
        return peerip == host && peerport == port;
    }
    // Whether this side has stopped; on its own thread.
    bool isStopped() const { return stopped; }

    // The non-owning back reference to the tunnel (set before the tunnel starts).
    void setPair(const std::shared_ptr<local_relay_pair>& p) { pair = p; }
    // Makes a and b each other's partner, before the tunnel starts (the pair's job).
    static void link(const ConnectionPtr& a, const ConnectionPtr& b);
    // Whether the data phase may splice (set before the tunnel starts; TLS never does).
    void setSplice(bool on) { pump.setSplice(on); }
    // Relay side, before the tunnel starts: the proxy to reach the relay through (the
    // default, none: directly), and the cache of relay names (null: every tunnel
    // resolves a name itself).
    void useProxy(const std::shared_ptr<const proxy_settings>& settings) {
        if (setup) setup->useProxy(settings);
    }
    void useNameCache(relay_name_cache* cache) {
        if (setup) setup->useNameCache(cache);
    }
    bool isLocalSide() const { return isLocal; }
    // What `client status` reads of the tunnel (both sides, before it starts), and of
    // the port a local side was accepted on (at the accept, before it is handed on).
    void setGauge(const std::shared_ptr<tunnel_gauge>& g) { gauge = g; }
    void setPortGauge(const std::shared_ptr<port_gauge>& g) { portFigures = g; }
    const std::shared_ptr<port_gauge>& portGauge() const { return portFigures; }
    // Ends a lingering close now (the listener manager's end); nothing otherwise.
    void endLinger();
    // Whether this side still carries data: not yet in the data phase, bytes held in
    // a move, bytes unread or unsent in its socket (or its TLS stream), or bytes moved
    // within timings.stop_quiet. Only while no I/O thread runs (local_relay_mgr's end).
    bool carryingData(clock::time_point now);
    // When this side last moved bytes in its direction (or took a set-up step).
    clock::time_point lastMoved() const { return lastactive; }
    // Ends this side as a cut: its socket is reset at once, no FIN, no close_notify, no
    // lingering (the process is going). Otherwise as stop(false).
    void cut();

private:
    // The relay side's set-up steps and the data pump run on this connection's state
    // (its socket, its watchdog, its end) and the partner's socket.
    friend class relay_setup;
    friend class tunnel_pump;

    // ---- early dial (local side) ------------------------------------------------
    // Waits for the local socket to become readable before the flag: an end of stream
    // or an error there means the program left first.
    void watchProgramEnd();
    void on_programReadable(const boost::system::error_code& ec);
    // Closes the early relay side unused (why), if it is still held.
    void dropEarly(const char* why);

    // ---- setup watchdog (both sides) --------------------------------------------
    void armWatchdog();
    void handleTimeout(const boost::system::error_code& ec);
    // A set-up step took too long: logged, counted as why, and the tunnel ends.
    void timedOut(client_stats::WatchdogReason why);

    // ---- the data phase's end ----------------------------------------------------
    // Local side: the local program ended its sending side (ec says how); the relay
    // side gets close_grace to deliver the rest before both close.
    void localEnded(const boost::system::error_code& ec);
    void handleStopTimeout(const boost::system::error_code& ec);
    // Local side: a write into the relay connection failed while the relay side runs.
    void uploadRefused(const boost::system::error_code& ec);
    void on_uploadRefusedTimer(const boost::system::error_code& ec);
    void on_partnerStop();

    // ---- failures -------------------------------------------------------------------
    // What a failed step counts as besides its log line: nothing more, a failed
    // exchange of record and answer, or a failed relay connection (reset, truncated).
    enum class counted { nothing, exchange, relay_reset, relay_truncated };
    // "<where>| isLocal=..| ec=..| error=..| msg=<where> error|".
    void logFailure(const boost::system::error_code& ec, const char* where);
    // A step failed: logged, counted as `as`, and this side stops.
    void fail(const boost::system::error_code& ec, const char* where, counted as);

    // ---- the end of the sockets ----------------------------------------------------
    // Counts and logs a failed relay connection; its local program gets a reset.
    void relayFailure(client_stats::RelayEnd why);
    // Closes this side's socket as its end asks: at once, with a reset, lingering
    // (local side) or after a bounded TLS close_notify (relay side).
    void endSocket();
    // Closes the socket with a reset (SO_LINGER 0).
    void resetSocket();

    // ---- helpers ------------------------------------------------------------------
    // Handlers bound to a shared reference: (error) completions.
    template <class Member>
    auto ecHandler(Member member);

    // 1 created, 2 relay side connecting or handshaking, 3 local side waiting for
    // the relay side, 4 carrying data.
    std::int32_t procstate = 1;
    // The other side of the tunnel, not owned: the pair owns both sides, and a side's
    // own pending handlers keep it while it works. Empty once this side has stopped,
    // expired once the other side is gone.
    std::weak_ptr<local_relay_connection> partner;
    bool isLocal;
    // Non-owning: a pair destroyed elsewhere is simply gone, never dangling.
    std::weak_ptr<local_relay_pair> pair;
    tunnel_host& host;
    // The host's counters, taken once: every move counts into them.
    client_stats& stats;
    relay_timings timings;
    // The TLS settings of a relay side that speaks TLS (its stream uses their context).
    std::shared_ptr<const tls_client_context> tls;

    // How this side ends. The relay connection failed (either side may see it), or
    // the relay ended its stream cleanly in the data phase (relay side).
    bool relayFailed = false;
    bool relayEnded = false;
    // Local side: how its socket goes when the relay side stops it (set by the relay
    // side before it tells this side), and whether the local program has ended its
    // sending side.
    enum class local_end { close, linger, reset };
    local_end localEnd = local_end::close;
    bool localEof = false;
    // Local side: its socket's lingering close, once the tunnel has ended.
    local_linger linger;
    // Set by cut(): the socket is reset at once.
    bool cutting = false;
    // Relay side under TLS: its close_notify at a clean end, which waits for a write of
    // the partner's into this side's stream to complete.
    tls_close tlsEnd;
    // Relay side: the dial, the record and the answer; empty on the local side.
    std::optional<relay_setup> setup;
    // Local side, dialed early: the relay side until the flag is granted (then the
    // pair owns it) or the connection ends; set once before the flag call goes out,
    // which is all another thread reads of it (earlyDialed).
    ConnectionPtr earlySide;
    std::atomic<bool> earlyDialed{false};
    // This side's direction of the data phase.
    tunnel_pump pump;
    // Null until set (a connection made outside the listener manager has none).
    std::shared_ptr<tunnel_gauge> gauge;
    std::shared_ptr<port_gauge> portFigures;
};
