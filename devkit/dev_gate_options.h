#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

// What the development gate serves, read from its INI file: where it listens, the
// relay it names at login, TLS on the client links, and the users with their
// passwords and port mappings.
//
//   [gate]
//   listen_ip=127.0.0.1      listen_port=7777      relay_ip=127.0.0.1   relay_port=7000
//   relay_name=relay.example (optional)
//   tls_cert_file=...        tls_key_file=...      tls_client_ca_file=...
//   [user.NAME]
//   password_md5=<32 lowercase hex>   map1=PUBLICPORT LOCALIP LOCALPORT   map2=...
struct dev_gate_options {
    // One listen order sent after each login: open publicport on the client and carry
    // its connections to localip:localport.
    struct mapping {
        unsigned publicport = 0;
        std::string localip;
        unsigned localport = 0;
    };
    struct user {
        std::string password_md5;   // 32 lowercase hex characters
        std::vector<mapping> maps;  // in the order map1, map2, ...
    };

    std::string listen_ip = "127.0.0.1";
    unsigned short listen_port = 7777;   // 0: an ephemeral port
    std::string relay_ip = "127.0.0.1";  // sent in every LoginResponse
    unsigned relay_port = 7000;
    // A host name sent in place of relay_ip, so that clients take the roads a name
    // opens (its lookup, several addresses); the gate's own far ends still connect to
    // relay_ip, so the name must lead there. Empty: relay_ip is sent.
    std::string relay_name;
    std::map<std::string, user> users;
    // Relay connect, the relay's answer and the target connect of one tunnel.
    std::chrono::milliseconds tunnel_setup_timeout{30000};
    // TLS on the client links when a certificate is given (PEM chain and key).
    std::string tls_cert_file;
    std::string tls_key_file;
    // With TLS: demand a client certificate signed by this CA (mutual TLS).
    std::string tls_client_ca_file;

    // Reads [gate] and the [user.NAME] sections of the file at path over the values in
    // opts. False, with a reason, when the file cannot be read or a value is invalid;
    // opts is then unchanged.
    static bool load(const std::string& path, dev_gate_options& opts, std::string& error);
};
