#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

namespace devkit {

// One step of what a relay_peer connection does after it has read the client's
// 78-byte record.
struct relay_step {
    enum kind_t {
        send,    // write bytes
        pause,   // wait delay
        source,  // write count bytes of pattern_byte(0..count-1), or of zeros when not patterned
        echo,    // write back everything read, until the client closes (last step)
        sink,    // read until the client closes, keeping the bytes when keep is set (last step)
        close,   // close the connection (last step; under TLS without close_notify)
        end,     // end cleanly: a FIN (TLS: close_notify), then read and drop until the
                 // client closes (last step)
        reset    // close with a reset (last step)
    };
    kind_t kind;
    std::string bytes;
    std::chrono::milliseconds delay{0};
    std::uint64_t count = 0;
    bool keep = true;
    bool patterned = true;

    static relay_step Send(const std::string& b);
    static relay_step Pause(std::chrono::milliseconds d);
    // Zeros (patterned false) cost the peer nothing to make: for benchmarks.
    static relay_step Source(std::uint64_t n, bool patterned = true);
    static relay_step Echo();
    static relay_step Sink(bool keep = true);
    static relay_step Close();
    static relay_step End();
    static relay_step Reset();
};
// A script that runs out without a last step goes on as Sink(true): a script with
// no steps is a relay that never answers.
typedef std::vector<relay_step> relay_script;

// What the test can see of one accepted connection.
struct relay_conn_info {
    // When the TCP connection was accepted (a test orders it against other events).
    std::chrono::steady_clock::time_point accepted_at;
    std::string record;          // the client's record (fewer bytes if it closed early)
    std::string received;        // bytes read after the record, when kept
    std::uint64_t received_count = 0;  // bytes read after the record
    bool client_closed = false;  // the client ended its side (end of stream or error)
    bool done = false;           // this end is closed
    std::string tls_error;       // why the TLS handshake failed (TLS peers only)
    // How the client's side ended, as this end read it: "eof" (a FIN, under TLS a
    // close_notify), "truncated" (TLS without close_notify), or the error's message.
    std::string client_end;
};

// A small scriptable relay server on 127.0.0.1 and an ephemeral port, run by a thread
// of its own: it accepts connections (over TLS when given a server context: the
// handshake first), reads each one's 78-byte record and then plays the script that
// was set when the connection arrived. Tests wait on it with bounded waits.
//
// Threading: sessions live on the peer's own thread; the per-connection results are
// guarded by mutex and signalled through changed, so any thread may read and wait.
class relay_peer {
public:
    static constexpr std::size_t kRecordSize = 78;

    explicit relay_peer(std::shared_ptr<boost::asio::ssl::context> tls = nullptr);
    ~relay_peer();

    relay_peer(const relay_peer&) = delete;
    relay_peer& operator=(const relay_peer&) = delete;

    unsigned short port() const { return port_; }
    // The script for connections accepted from now on.
    void setScript(const relay_script& script);

    // A 78-byte answer: role letter, then flag cut or zero-padded to 77 bytes.
    static std::string answer(char role, const std::string& flag);
    // The byte at offset i of a source step: not periodic at any small length, so a
    // lost, doubled or reordered chunk shows.
    static char pattern_byte(std::uint64_t i);
    static std::string pattern(std::uint64_t offset, std::size_t n);

    // Connections accepted so far.
    std::size_t connectionCount();
    // Bounded waits; false on time-out.
    bool waitConnections(std::size_t n, std::chrono::milliseconds timeout);
    bool waitDone(std::size_t index, std::chrono::milliseconds timeout);
    bool waitReceived(std::size_t index, std::uint64_t bytes, std::chrono::milliseconds timeout);
    // A snapshot of connection index (0 for the first accepted).
    relay_conn_info info(std::size_t index);

private:
    class session;
    friend class session;

    void doAccept();
    void onAccept(const boost::system::error_code& ec);
    // Runs fn on the results of connection index under the lock and wakes waiters.
    template <class Fn>
    void update(std::size_t index, Fn fn);

    std::shared_ptr<boost::asio::ssl::context> tls_;
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::shared_ptr<boost::asio::ip::tcp::socket> accepting_;
    unsigned short port_;

    std::mutex mutex_;
    std::condition_variable changed_;
    relay_script script_;
    std::vector<relay_conn_info> conns_;

    std::thread thread_;
};

}  // namespace devkit
