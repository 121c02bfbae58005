#include "rpc/base_connection.h"

base_connection::base_connection(IOService& io)
    : socket(io), timer(io), stopped(false), peerPort(0), lastActive(0), connstate(CONN_INITIAL) {}

base_connection::~base_connection() = default;
