#pragma once

#include <memory>
#include <string>
#include <vector>

// A throwaway certificate authority made at test time (OpenSSL 3, P-256 keys), for
// tests of TLS links. Every file is PEM in a fresh temporary directory that goes
// with the object, named after the authority and the certificate:
//   DIR/NAME-ca.pem                  the authority's certificate (the trust file)
//   DIR/NAME-CN.pem, DIR/NAME-CN.key a certificate it issued and its key
// A certificate "signed by another CA" comes from a second test_pki; an expired one
// from issue() with expired set, one that expires in a moment with validFor.
//
// Threading: one thread at a time.
class test_pki {
public:
    struct request {
        std::string commonName;
        std::vector<std::string> dnsNames;     // subjectAltName DNS entries
        std::vector<std::string> ipAddresses;  // subjectAltName IP entries
        bool expired = false;                  // valid until yesterday
        long validFor = 0;                     // seconds from now to its end; 0: a day
        bool client = false;                   // for client authentication, not server
    };
    struct issued {
        std::string cert;
        std::string key;
    };

    // Makes the authority; throws std::runtime_error when OpenSSL or the files fail.
    explicit test_pki(const std::string& name = "test");
    ~test_pki();

    test_pki(const test_pki&) = delete;
    test_pki& operator=(const test_pki&) = delete;

    const std::string& caFile() const { return caPath; }
    const std::string& directory() const { return dir; }
    // A certificate signed by this authority; throws std::runtime_error on failure.
    issued issue(const request& r);
    // A server certificate for 127.0.0.1 and the name "gate.test" (the usual case).
    issued issueServer(const std::string& commonName = "gate.test");

private:
    struct keys;
    std::string dir;
    std::string name;
    std::string caPath;
    std::unique_ptr<keys> ca;
    long nextSerial;
};
