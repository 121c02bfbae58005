#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include "handler_memory.h"
#include "io_buffer.h"
#include "local_relay_base_connection.h"
#include "relay_record.h"
#include "relay_timings.h"

class local_relay_pair;
class local_relay_connection;
typedef std::shared_ptr<local_relay_connection> ConnectionPtr;

// One side of a tunnel. The local side carries a socket accepted on a listening
// port; the relay side connects to the relay, sends the 78-byte record of role
// letter and connection flag, and waits for the relay's 78-byte answer. Then each
// side reads its own socket into its own buffer and writes that buffer into its
// partner's socket, until either end closes; the first side to stop takes the other
// with it and reports the end of the tunnel to its pair, once.
//
// Threading: once local_relay_pair has linked the two sides, every handler of both
// (I/O completions, timers, and the calls one side posts for the other) runs in the
// tunnel's one strand, so the fields below, the two buffers and the writes into the
// partner's socket need no lock. Each socket keeps its own I/O context for the I/O.
// Before linking (an accepted connection waiting for the gate's answer) nothing is
// pending on the connection, and the thread that holds it may call stop(false).
class local_relay_connection : public local_relay_base_connection,
                               public std::enable_shared_from_this<local_relay_connection> {
public:
    typedef boost::asio::strand<IOService::executor_type> strand_type;

    // Bytes buffered per direction of a tunnel.
    static constexpr std::size_t kBufferSize = 16384;

    // Listen side: a socket to accept into. isLocal is set; hello and role are empty.
    local_relay_connection(IOService& io, boost::asio::ssl::context* ctx,
                           const std::shared_ptr<local_relay_pair>& pair,
                           const std::string& peerip, int peerport,
                           const relay_timings& timings = relay_timings());
    // Relay side: role "a" when roleA is set, else "b"; the record is role + connflag.
    local_relay_connection(bool roleA, IOService& io, boost::asio::ssl::context* ctx,
                           const std::shared_ptr<local_relay_pair>& pair,
                           const std::string& connflag, const std::string& relayip,
                           int relayport, const relay_timings& timings = relay_timings());
    virtual ~local_relay_connection();

    // Local side: starts as if the accepted socket had just connected (no-delay,
    // watchdog) and has the relay side started.
    void handle_local_connect(const boost::system::error_code& ec);
    // Relay side: connects to the relay; always 0.
    int startRemote();
    // Ends this side: closes its socket and timer, tells the partner unless the stop
    // came from it, and reports the end of the tunnel to the pair if it still has
    // one. Later calls do nothing.
    void stop(bool frompartner);

    // The non-owning back reference to the tunnel (set before the tunnel starts).
    void setPair(const std::shared_ptr<local_relay_pair>& p) { pair = p; }
    bool isLocalSide() const { return isLocal; }

private:
    friend class local_relay_pair;

    // ---- setup (relay side) ---------------------------------------------------
    void handle_remote_connect(const boost::system::error_code& ec);
    void handle_handshake(const boost::system::error_code& ec);
    void sendRecord();
    void SendRemoteData();
    void handle_remote_write(const boost::system::error_code& ec, std::size_t n);
    void start_remote_receive();
    void read_remote_cmd(unsigned char* dest, std::size_t length);
    void handle_remote_read(const boost::system::error_code& ec, std::size_t n);

    // ---- setup watchdog (both sides) --------------------------------------------
    void armWatchdog();
    void handleTimeout(const boost::system::error_code& ec);

    // ---- data pump ----------------------------------------------------------------
    void on_startProxy();
    void ReadProxyData();
    void handle_proxy_read(const boost::system::error_code& ec, std::size_t n);
    void SendProxyData();
    void handle_proxy_write(const boost::system::error_code& ec, std::size_t n);
    void handleStopTimeout(const boost::system::error_code& ec);
    void on_partnerStop();

    // ---- helpers ------------------------------------------------------------------
    bool setNoDelay();
    template <class Member>
    auto ioHandler(Member member);
    template <class Member>
    auto timerHandler(Member member);

    // 1 created, 2 relay side connecting or handshaking, 3 local side waiting for
    // the relay side, 4 carrying data.
    std::int32_t procstate;
    // The other side of the tunnel; owning until this side stops.
    ConnectionPtr partner;
    // The relay's answer as it arrives.
    relay_record cmd;
    // Role letter followed by the connection flag; empty on the local side.
    std::string hello;
    std::string role;
    bool isLocal;
    // This side's one buffer: local program -> relay on the local side, relay ->
    // local program on the relay side.
    io_buffer buf;
    // Non-owning: a pair destroyed elsewhere is simply gone, never dangling.
    std::weak_ptr<local_relay_pair> pair;
    // The tunnel's strand once linked; until then one of this connection's own.
    strand_type strand;
    relay_timings timings;
    // Memory for the pump's operation in flight and its way through the strand
    // (see handler_memory); shared with the operations that use it.
    std::shared_ptr<handler_memory> handlerMemory;
};
