/*
 * Builds X.509 certificates with OpenSSL, signs them with one authority key and writes them out as
 * PEM. The constructor makes the directory, the self-signed authority and its trust file; issue()
 * then creates a key and certificate, signs it with the key held in ca and returns the two paths.
 * Both go through the same helpers and draw serials from nextSerial. Signing comes after names,
 * validity and extensions are set, because the signature covers them. A failed check() ends the
 * work with an exception.
 */
#include "test_pki.h"

#include <stdexcept>

#include <stdlib.h>

#include <boost/filesystem/operations.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
// Freeing a file BIO also closes the file, so the PEM text has left its buffer when writeFile
// returns.
struct BioFree {
    void operator()(BIO* b) const { BIO_free_all(b); }
};
typedef std::unique_ptr<EVP_PKEY, PkeyFree> PkeyPtr;
typedef std::unique_ptr<X509, X509Free> X509Ptr;

void check(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error("test_pki: " + what + " failed");
}

PkeyPtr newKey() {
    PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    check(key != nullptr, "key generation");
    return key;
}

// The value uses OpenSSL's configuration syntax, where a leading "critical," marks the extension
// critical. The context gives access to both certificates: "hash" is computed from the subject's
// public key, which must therefore be set already, and "keyid:always" reads the issuer's subject
// key identifier.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension " + value);
    const int added = X509_add_ext(cert, ext, -1);
    // X509_add_ext stored a copy, so this one is freed here, ahead of a check that may throw.
    X509_EXTENSION_free(ext);
    check(added == 1, "adding extension " + value);
}

// A certificate for key, named cn, valid around now (or until yesterday, or for
// validFor seconds more), without extensions and unsigned.
X509Ptr newCert(EVP_PKEY* key, const std::string& cn, long serial, bool expired,
                long validFor = 0) {
    X509Ptr cert(X509_new());
    check(cert != nullptr, "X509_new");
    // Extensions are allowed in version 3 certificates only.
    check(X509_set_version(cert.get(), X509_VERSION_3) == 1, "version");
    check(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial) == 1, "serial");
    const long day = 24 * 3600;
    // Offsets count from the current time. Starting an hour back keeps the certificate valid for a
    // checker whose clock runs a little behind.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), expired ? -2 * day : -3600);
    // An expired certificate ignores validFor and runs from 48 to 24 hours ago. Otherwise validFor
    // = 5 ends it five seconds from now, and zero or a negative value gives a full day.
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), expired ? -day : validFor > 0 ? validFor : day);
    check(X509_set_pubkey(cert.get(), key) == 1, "public key");
    // The name belongs to the certificate and is edited in place, so it is not freed here.
    X509_NAME* subject = X509_get_subject_name(cert.get());
    check(X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                                     0) == 1,
          "subject");
    return cert;
}

// isKey picks which of cert and key is written, and the other may be null. The private key is
// stored without a passphrase, so loading it asks for none.
void writeFile(const std::string& path, bool isKey, X509* cert, EVP_PKEY* key) {
    std::unique_ptr<BIO, BioFree> out(BIO_new_file(path.c_str(), "w"));
    check(out != nullptr, "opening " + path);
    const int written = isKey ? PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0,
                                                         nullptr, nullptr)
                              : PEM_write_bio_X509(out.get(), cert);
    check(written == 1, "writing " + path);
}

}  // namespace

// Defined here so that the header needs no OpenSSL types. The destructor must stay in this file
// too, because unique_ptr can delete only a complete type.
struct test_pki::keys {
    PkeyPtr key;
    X509Ptr cert;
};

test_pki::test_pki(const std::string& name_) : name(name_), ca(new keys), nextSerial(1000) {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // literal.
    char pattern[] = "/tmp/testpkiXXXXXX";
    const char* made = ::mkdtemp(pattern);
    check(made != nullptr, "making a temporary directory");
    dir = made;
    ca->key = newKey();
    ca->cert = newCert(ca->key.get(), name + " test CA", nextSerial++, false);
    X509* cert = ca->cert.get();
    // Issuer and subject are the same name, which makes the authority self-signed.
    check(X509_set_issuer_name(cert, X509_get_subject_name(cert)) == 1, "issuer");
    addExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    // Certificates from issue() copy this identifier into their authority key identifier, so it
    // has to exist before the first of them.
    addExtension(cert, cert, NID_subject_key_identifier, "hash");
    // X509_sign returns the signature's length, not 1, hence the comparison with zero.
    check(X509_sign(cert, ca->key.get(), EVP_sha256()) > 0, "signing the CA");
    caPath = dir + "/" + name + "-ca.pem";
    writeFile(caPath, false, cert, nullptr);
}

test_pki::~test_pki() {
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    boost::system::error_code ignored;
    boost::filesystem::remove_all(dir, ignored);
}

// File names come from commonName, so issuing the same name twice overwrites the first pair. The
// authority took serial 1000, so the first certificate issued gets 1001.
test_pki::issued test_pki::issue(const request& r) {
    PkeyPtr key = newKey();
    X509Ptr cert = newCert(key.get(), r.commonName, nextSerial++, r.expired, r.validFor);
    X509* c = cert.get();
    check(X509_set_issuer_name(c, X509_get_subject_name(ca->cert.get())) == 1, "issuer");
    addExtension(c, ca->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExtension(c, ca->cert.get(), NID_key_usage, "critical,digitalSignature");
    addExtension(c, ca->cert.get(), NID_ext_key_usage, r.client ? "clientAuth" : "serverAuth");
    addExtension(c, ca->cert.get(), NID_subject_key_identifier, "hash");
    addExtension(c, ca->cert.get(), NID_authority_key_identifier, "keyid:always");
    std::string san;
    for (const std::string& d : r.dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + d;
    for (const std::string& ip : r.ipAddresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
    if (!san.empty()) addExtension(c, ca->cert.get(), NID_subject_alt_name, san);
    check(X509_sign(c, ca->key.get(), EVP_sha256()) > 0, "signing " + r.commonName);

    issued out;
    out.cert = dir + "/" + name + "-" + r.commonName + ".pem";
    out.key = dir + "/" + name + "-" + r.commonName + ".key";
    writeFile(out.cert, false, c, nullptr);
    writeFile(out.key, true, nullptr, key.get());
    ::chmod(out.key.c_str(), 0600);
    return out;
}

// commonName sets the subject and the file names; the alternative names stay the same whatever it
// is.
test_pki::issued test_pki::issueServer(const std::string& commonName) {
    request r;
    r.commonName = commonName;
    r.dnsNames = {"gate.test"};
    r.ipAddresses = {"127.0.0.1"};
    return issue(r);
}
