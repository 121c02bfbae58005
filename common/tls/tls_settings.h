#pragma once

#include <string>

// TLS on one outgoing link (the gate link or the relay connections). Off unless
// enabled; when on, the peer's certificate is always verified.
struct tls_settings {
    bool enabled = false;
    // PEM trust store; empty means the system's default store, never "no verification".
    std::string ca_file;
    // Checked against the peer's certificate and sent as SNI; empty means the address
    // the link connects to.
    std::string server_name;
    // Client certificate and key for peers that want mutual TLS; both or neither.
    std::string cert_file;
    std::string key_file;

    bool operator==(const tls_settings& o) const {
        return enabled == o.enabled && ca_file == o.ca_file && server_name == o.server_name &&
               cert_file == o.cert_file && key_file == o.key_file;
    }
    bool operator!=(const tls_settings& o) const { return !(*this == o); }
};
