#include "tunnel/local_relay_base_connection.h"

local_relay_base_connection::local_relay_base_connection(IOService& io_,
                                                         boost::asio::ssl::context* ctx,
                                                         const std::string& peerip_,
                                                         std::int32_t peerport_)
    : peerip(peerip_),
      peerport(peerport_),
      createtime(std::time(nullptr)),
      timer(io_),
      stopped(false),
      isssl(ctx != nullptr),
      io(io_) {
    if (ctx) {
        sslsock.reset(new ssl_socket(io_, *ctx));
    } else {
        sock.emplace(io_);
    }
}

local_relay_base_connection::~local_relay_base_connection() {}

void local_relay_base_connection::markAccepted(const std::string& transid, clock::time_point at) {
    key = transid;
    acceptedAt = at;
}

void local_relay_base_connection::close() {
    boost::system::error_code ignored;
    tcpSocket().close(ignored);
}
