/*
 * Builds the record that pairs this computer with a phone, from the phone's public key and a
 * system identifier. Two fresh RSA keys are made, one for a root and one for the host; the root
 * signs itself, then signs a certificate for the host key and one for the phone's key.
 * Certificates and keys travel as PEM text into a property list, and a reduced copy without the
 * private keys is derived from it for the phone. Any failure in the key or certificate steps gives
 * an empty result, so no half-built record comes out. Nothing is kept between calls.
 */
#include "host/iphone/imd/imd_pair_record.h"

#include <QUuid>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <limits>
#include <memory>
#include <optional>

namespace mv::host::iphone {
namespace {

struct BioFree {
    void operator()(BIO *b) const { BIO_free(b); }
};
struct KeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509 *c) const { X509_free(c); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// In seconds, 315,360,000, which still fits a 32-bit long. Leap days are not counted, so a
// certificate ends two or three days short of ten calendar years.
constexpr long kTenYears = 60L * 60 * 24 * 365 * 10;

// The phone's key: PEM around a PKCS#1 RSA public key.
Key devicePublicKey(std::string_view pem) {
    // The BIO takes its length as an int, so a larger size would be cut by the cast below.
    if (pem.empty() || pem.size() > std::size_t(std::numeric_limits<int>::max()))
        return nullptr;
    Bio in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    char *name = nullptr;
    char *header = nullptr;
    unsigned char *der = nullptr;
    long length = 0;
    if (!in || PEM_read_bio(in.get(), &name, &header, &der, &length) != 1)
        return nullptr;
    // d2i_PublicKey moves the pointer it is given past the bytes it reads; the copy leaves `der`
    // at the start of the block, where OPENSSL_free needs it.
    const unsigned char *p = der;
    Key key(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, length));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(der);
    return key;
}

bool addExtension(X509 *cert, X509 *issuer, int nid, const char *value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext)
        return false;
    // X509_add_ext stores a copy, at the end for -1, so `ext` is still owned here and is freed
    // whether or not the call worked.
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// A certificate for `subject`, signed by `signer` (itself for the root).
Cert certificate(EVP_PKEY *subject, EVP_PKEY *signer, X509 *issuer, bool authority) {
    Cert cert(X509_new());
    // Version numbers count from zero: 2 means X.509 v3, the first version that can carry
    // extensions.
    if (!cert || X509_set_version(cert.get(), 2) != 1 || ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 0) != 1 ||
        !X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert.get()), kTenYears) || X509_set_pubkey(cert.get(), subject) != 1)
        return nullptr;
    X509 *by = issuer ? issuer : cert.get();
    // && binds tighter than ?:, so the last two calls both belong to the non-authority case, and
    // the key usage is added only if the basic constraints were.
    const bool ok = authority ? addExtension(cert.get(), by, NID_basic_constraints, "critical,CA:TRUE")
                              : addExtension(cert.get(), by, NID_basic_constraints, "critical,CA:FALSE") &&
                                    addExtension(cert.get(), by, NID_key_usage,
                                                 "critical,digitalSignature,keyEncipherment");
    // Signing comes last because the signature covers all the fields and extensions set above.
    // X509_sign returns the signature's size, so zero or less is failure.
    if (!ok || X509_sign(cert.get(), signer, EVP_sha256()) <= 0)
        return nullptr;
    return cert;
}

// The bytes belong to the BIO and have no terminating zero, so they are copied by length while the
// BIO still lives. Empty output counts as failure.
std::optional<std::string> bioText(BIO *bio) {
    char *data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    if (n <= 0 || !data)
        return std::nullopt;
    return std::string(data, static_cast<std::size_t>(n));
}

std::optional<std::string> certPem(X509 *cert) {
    Bio out(BIO_new(BIO_s_mem()));
    if (!out || PEM_write_bio_X509(out.get(), cert) != 1)
        return std::nullopt;
    return bioText(out.get());
}

// Writes the traditional form, PKCS#1 for an RSA key, instead of PKCS#8. With no cipher given, the
// text is not encrypted.
std::optional<std::string> keyPem(EVP_PKEY *key) {
    Bio out(BIO_new(BIO_s_mem()));
    if (!out || PEM_write_bio_PrivateKey_traditional(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return std::nullopt;
    return bioText(out.get());
}

// The dictionary takes over the new node, so it must not be freed here.
void setData(plist_t dict, const char *key, const std::string &bytes) {
    plist_dict_set_item(dict, key, plist_new_data(bytes.data(), bytes.size()));
}

} // namespace

std::optional<NewPairRecord> makePairRecord(std::string_view devicePublicKeyPem, const std::string &systemBuid) {
    const Key device = devicePublicKey(devicePublicKeyPem);
    if (!device)
        return std::nullopt;
    const Key root(EVP_RSA_gen(2048));
    const Key host(EVP_RSA_gen(2048));
    if (!root || !host)
        return std::nullopt;
    const Cert rootCert = certificate(root.get(), root.get(), nullptr, true);
    if (!rootCert)
        return std::nullopt;
    const Cert hostCert = certificate(host.get(), root.get(), rootCert.get(), false);
    // Only the public half of the phone's key is needed: the root's private key does the signing.
    const Cert deviceCert = certificate(device.get(), root.get(), rootCert.get(), false);
    if (!hostCert || !deviceCert)
        return std::nullopt;
    const auto rootPem = certPem(rootCert.get());
    const auto hostPem = certPem(hostCert.get());
    const auto devicePem = certPem(deviceCert.get());
    const auto rootKey = keyPem(root.get());
    const auto hostKey = keyPem(host.get());
    if (!rootPem || !hostPem || !devicePem || !rootKey || !hostKey)
        return std::nullopt;
    // A new identifier for each record: 36 characters, upper case, with hyphens and no braces.
    const std::string hostId = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();

    NewPairRecord out;
    out.full.reset(plist_new_dict());
    setData(out.full.get(), "DeviceCertificate", *devicePem);
    setData(out.full.get(), "HostCertificate", *hostPem);
    setData(out.full.get(), "RootCertificate", *rootPem);
    setData(out.full.get(), "HostPrivateKey", *hostKey);
    setData(out.full.get(), "RootPrivateKey", *rootKey);
    plist_dict_set_item(out.full.get(), "HostID", plist_new_string(hostId.c_str()));
    plist_dict_set_item(out.full.get(), "SystemBUID", plist_new_string(systemBuid.c_str()));
    // Must follow the HostID entry, without which recordForPhone returns null.
    out.forPhone = recordForPhone(out.full.get());
    return out;
}

// Copies by a list of permitted keys, so the private keys and any other entry of `full` stay out.
// A listed key that is absent is skipped, except HostID, whose absence gives null.
usbmux::Plist recordForPhone(plist_t full) {
    if (!usbmux::stringItem(full, "HostID"))
        return nullptr;
    usbmux::Plist shown(plist_new_dict());
    for (const char *key : {"DeviceCertificate", "HostCertificate", "RootCertificate", "HostID", "SystemBUID"}) {
        if (plist_t item = plist_dict_get_item(full, key))
            plist_dict_set_item(shown.get(), key, plist_copy(item));
    }
    return shown;
}

} // namespace mv::host::iphone
