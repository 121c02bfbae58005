#pragma once

#include <cstddef>
#include <memory>

#include <boost/system/error_code.hpp>

#include "pump/relay_move.h"
#include "pump/relay_move_cache.h"

class local_relay_connection;

// One side's direction of a tunnel's data phase: it moves the bytes that arrive on
// its connection's socket into the partner's socket, one move at a time, until either
// end closes.
//
// A move waits for its socket to turn readable (except the local side's first, which
// reads what the program sent during the set-up at once), then takes a pipe (splice
// path: socket -> pipe -> socket, no copy through user space; at most 256 KiB a move)
// or a 16 KiB buffer (copying path: TLS, the relay_splice setting off, a socket that
// cannot splice, and a splicing direction's first moves until one fills the buffer;
// at most 16 KiB) from its thread's stock (relay_move_cache), and
// gives the pipe or buffer back once every byte is written. An idle direction holds
// neither. One move is in flight per direction, so a slow receiver throttles its
// sender. A copying move runs over any pair of streams, socket or TLS (relay_move.h).
//
// How a move ends (a failure, the end of a stream) is the connection's to decide: the
// pump tells it, and the connection's stop asks the pump to let go of what it holds.
//
// Threading: a member of its connection, on that connection's thread (the tunnel's
// one thread); every handler holds the connection (and so this object).
class tunnel_pump {
public:
    explicit tunnel_pump(local_relay_connection& owner);

    tunnel_pump(const tunnel_pump&) = delete;
    tunnel_pump& operator=(const tunnel_pump&) = delete;

    // The relay_splice setting (before the tunnel starts; TLS never splices).
    void setSplice(bool on) { splice = on; }
    // The data phase begins on this side.
    void on_startProxy();
    // The connection stops: a pipe goes now (closed when bytes were still in it), and
    // so does a buffer unless a TLS read or write still fills or empties it (it goes
    // when that completes).
    void release();
    // The hand-over, once no I/O thread runs: the read end of a pipe holding the bytes
    // of the move in flight (a buffered move's bytes are written into a new pipe first),
    // or -1 when nothing is held; the pump holds nothing afterwards. error: a pipe could
    // not be had for a buffered move's bytes (the tunnel is then not carried).
    int freeze(bool& failed);
    // Whether this direction splices.
    bool splicing() const { return useSplice; }
    // The data phase resumes: pipeFd (or -1) holds bytes to write first; they go out
    // through the pipe whatever the direction's path.
    void resume(int pipeFd, bool spliced);
    // Bytes held in the move in flight.
    bool holdsBytes() const { return (buf && !buf->empty()) || pipe.held > 0; }

private:
    void ReadProxyData();
    void on_readable(const boost::system::error_code& ec);
    void readNow();
    bool spliceIn();
    // The common start of a read's or write's completion: frees the move's buffer and
    // says whether the connection is done with (stopped, or its socket closed under the move).
    bool moveOver(const boost::system::error_code& ec);
    void handle_proxy_read(const boost::system::error_code& ec, std::size_t n);
    // Bytes read in: progress for the watchdog, counted, and the next read's hint.
    void arrived(std::size_t n);
    void SendProxyData();
    // A copying move (relay_move.h) from this side's stream to the partner's (a TLS
    // stream when toTls): reads first with an empty buf (TLS), else writes what buf
    // holds.
    void startMove(bool toTls);
    template <class ReadStream, class WriteStream>
    void startMove();
    template <class WriteStream>
    struct mover;
    void handle_move(const boost::system::error_code& ec, relay_move_step step);
    void spliceOut(local_relay_connection& into);
    void waitWritable(local_relay_connection& into);
    void on_writable(const boost::system::error_code& ec);
    void handle_proxy_write(const boost::system::error_code& ec, std::size_t n);

    // A side's stream as the type a move uses: its TLS stream or its plain socket.
    template <class Stream>
    static Stream& streamOf(local_relay_connection& c);
    // Handlers that hold the connection: (error, bytes) and (error) completions.
    template <class Member>
    auto ioHandler(Member member);
    template <class Member>
    auto ecHandler(Member member);

    local_relay_connection& owner;
    // The move in flight in this side's direction (local program -> relay on the
    // local side, relay -> local program on the relay side): a pipe or a buffer
    // while bytes move, neither in between. A TLS side keeps its buffer through the
    // read it waits in, which the stream fills.
    relay_move_cache::buffer_ptr buf;
    relay_move_cache::pipe pipe;
    // The relay_splice setting, and whether this direction splices (both sockets
    // plain, the setting on, and no splice failure seen).
    bool splice = true;
    bool useSplice = false;
    // A splicing direction copies its moves until one fills a buffer: a tunnel's
    // first small moves (a request, its answer) cost less through a buffer than
    // through a pipe, and most short tunnels carry nothing else.
    bool copyingFirst = true;
    // Moves made one after the other without waiting for readiness (see ReadProxyData).
    unsigned burst = 0;
    bool lastMoveFull = false;
    // A TLS read or write of this direction is in flight with buf: buf stays until it
    // completes, even after a stop.
    bool bufBusy = false;
    // The TLS relay side this direction's move is writing into, held until the write
    // completes (the stream must outlive it, and the relay side says close_notify only
    // after it); null otherwise.
    std::shared_ptr<local_relay_connection> writingInto;
};
