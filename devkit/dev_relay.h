#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "byte_pump.h"
#include "dev_listener.h"
#include "dev_relay_session.h"

// The development relay server: accepts connections (plain, or TLS when a certificate
// is configured and the connection opens with a TLS handshake), reads each one's
// 78-byte record,
// pairs an "a" and a "b" connection that present the same connection flag, answers
// each with its own role letter and the flag, and then carries bytes between them
// unchanged until either closes. Unpaired connections are closed after the pair
// timeout; a second connection of the same role for a waiting flag, and any role
// letter other than a or b, are closed at once.
//
// Threading: one I/O thread of its own runs the listener, every session and every
// pump; `waiting`, `sessions` and `pumps` are touched only on it. start() and stop()
// are called from one controlling thread. The event function runs on the I/O thread.
class dev_relay {
public:
    struct options {
        std::string listen_ip = "127.0.0.1";
        unsigned short listen_port = 7000;  // 0: an ephemeral port
        std::chrono::milliseconds pair_timeout{30000};
        // TLS: certificate chain and key (PEM), both or neither; with a client CA,
        // connections over TLS must show a client certificate it signed. Plain
        // connections are still served (the gate's far end speaks plain).
        std::string tls_cert_file;
        std::string tls_key_file;
        std::string tls_client_ca_file;
    };
    // One printable line per event (flags always masked).
    typedef std::function<void(const std::string& line)> EventFunc;

    // Reads [relay] listen_ip, listen_port, pair_timeout (seconds), tls_cert_file,
    // tls_key_file and tls_client_ca_file over the defaults in opts. False, with a
    // reason, when the file cannot be read or a value is invalid.
    static bool loadOptions(const std::string& path, options& opts, std::string& error);

    dev_relay(const options& opts, EventFunc events);
    ~dev_relay();

    dev_relay(const dev_relay&) = delete;
    dev_relay& operator=(const dev_relay&) = delete;

    // Loads the TLS files (if any), binds, reports "devrelay listening on IP:PORT"
    // (and "devrelay speaks TLS ..." with TLS) and starts the I/O thread.
    bool start(std::string& error);
    // Closes the listener, every session and every pump; joins the I/O thread.
    void stop();
    // The bound endpoint (valid after start).
    boost::asio::ip::tcp::endpoint endpoint() const { return listener.endpoint(); }

private:
    // The sessions that presented one flag and wait for their partner.
    struct slot {
        dev_relay_session::Ptr a;
        dev_relay_session::Ptr b;
    };

    void on_accept(boost::asio::ip::tcp::socket socket);
    void on_record(const dev_relay_session::Ptr& session);
    void on_session_end(const dev_relay_session::Ptr& session, const std::string& why);
    void pair(const dev_relay_session::Ptr& a, const dev_relay_session::Ptr& b);
    void on_pump_done(const std::string& why, const byte_pump::totals& bytes);
    void closeAll();
    void emit(const std::string& line);

    const options opts;
    EventFunc events;
    // Server side of TLS when configured; shared read-only by the sessions.
    std::shared_ptr<boost::asio::ssl::context> tls;
    // The listener, sessions and pumps hold sockets of this context, and their
    // handlers capture `this`: the thread is joined in stop() before any of it goes.
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    dev_listener listener;
    std::map<std::string, slot> waiting;                   // I/O thread, by flag
    std::list<std::weak_ptr<dev_relay_session>> sessions;  // I/O thread
    std::list<std::weak_ptr<byte_pump>> pumps;             // I/O thread
    std::thread thread;
};
