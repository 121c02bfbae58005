#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "dev_stream.h"

// One connection to the development relay from its accept until it is paired: reads
// the 78-byte record (role letter and 77-byte connection flag) in whatever pieces it
// arrives, checks the role letter, and waits for its partner. The pair timeout runs
// from the accept and covers both the record and the wait. Given a TLS context, a
// connection that opens with a TLS handshake record is served over TLS (the handshake
// first, under the same timeout); one that opens with anything else stays plain.
//
// Threading: everything runs on the owning dev_relay's single I/O thread.
class dev_relay_session : public std::enable_shared_from_this<dev_relay_session> {
public:
    static constexpr std::size_t kRecordSize = 78;
    static constexpr std::size_t kFlagSize = kRecordSize - 1;

    typedef std::shared_ptr<dev_relay_session> Ptr;
    // The record is complete and its role letter is a or b.
    typedef std::function<void(const Ptr&)> RecordFunc;
    // The session ended before it was paired; why is a printable event line.
    typedef std::function<void(const Ptr&, const std::string& why)> EndFunc;

    dev_relay_session(boost::asio::ip::tcp::socket socket, std::chrono::milliseconds pairTimeout,
                      RecordFunc onRecord, EndFunc onEnd,
                      std::shared_ptr<boost::asio::ssl::context> tls = nullptr);

    dev_relay_session(const dev_relay_session&) = delete;
    dev_relay_session& operator=(const dev_relay_session&) = delete;

    void start();
    // Paired: the timer is cancelled and the stream handed over to the caller.
    dev_stream release();
    // Ends the unpaired session: closes the socket and reports why, once.
    void stop(const std::string& why);

    char role() const { return record[0]; }
    // The 77 bytes after the role letter, exactly as received (the pairing key).
    std::string flag() const { return std::string(record.data() + 1, kFlagSize); }
    const std::string& peer() const { return peerText; }
    bool stopped() const { return isStopped; }

private:
    void do_sniff();
    void on_sniff(const boost::system::error_code& ec);
    void on_handshake(const boost::system::error_code& ec);
    void do_read_record();
    void on_read_record(const boost::system::error_code& ec, std::size_t n);
    void on_pair_timeout(const boost::system::error_code& ec);

    dev_stream socket;
    std::shared_ptr<boost::asio::ssl::context> tls;
    boost::asio::steady_timer timer;
    const std::chrono::milliseconds pairTimeout;
    RecordFunc onRecord;
    EndFunc onEnd;
    std::array<char, kRecordSize> record;
    bool haveRecord;
    bool isStopped;  // stopped or handed over: no handler of this session acts any more
    std::string peerText;
};
