/*
 * Checks signatures and certificates with OpenSSL, holding each OpenSSL object in an owning
 * pointer so that every early return frees it. For a signed buffer, the certificate's own
 * signature algorithm picks the hash, digest() reduces the data to a short value, and the
 * signature is checked over that value with the certificate's public key. For a certificate,
 * issuer and subject are parsed first, the subject must pass as a CA, and a store holding just the
 * issuer then decides. Nothing is kept between calls.
 */
#include "verifier.h"

#include <QDebug>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>

namespace {

// One deleter with an overload for each OpenSSL type, so Owned<T> picks the matching free function
// at compile time. A new type used with Owned needs its overload here.
struct Free {
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
    void operator()(X509_STORE* p) const { X509_STORE_free(p); }
    void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// The digest of the signature algorithm a certificate is signed with.
const EVP_MD* certDigest(const X509* cert, int* bits)
{
    struct Row {
        int nid;
        int bits;
    };
    static const Row rows[] = {
        {NID_sha256WithRSAEncryption, 256}, {NID_ecdsa_with_SHA256, 256}, {NID_sha256, 256},
        {NID_sha384WithRSAEncryption, 384}, {NID_ecdsa_with_SHA384, 384}, {NID_sha384, 384},
        {NID_sha512WithRSAEncryption, 512}, {NID_ecdsa_with_SHA512, 512}, {NID_sha512, 512},
        {NID_sha224WithRSAEncryption, 224}, {NID_ecdsa_with_SHA224, 224}, {NID_sha224, 224},
        {NID_sha1WithRSAEncryption, 160},   {NID_sha1WithRSA, 160},       {NID_sha1, 160},
    };
    // Matching is by exact NID, and bits is written on a match alone: a certificate signed with
    // ecdsa-with-SHA384 sets it to 384 and yields EVP_sha384(). With no match the caller gets
    // nullptr and its bits stay as they were.
    const int nid = X509_get_signature_nid(cert);
    for (const Row& row : rows) {
        if (row.nid != nid) continue;
        *bits = row.bits;
        switch (row.bits) {
            case 160: return EVP_sha1();
            case 224: return EVP_sha224();
            case 256: return EVP_sha256();
            case 384: return EVP_sha384();
            default: return EVP_sha512();
        }
    }
    return nullptr;
}

const EVP_MD* mdOfBits(int bits)
{
    switch (bits) {
        case 160: return EVP_sha1();
        case 224: return EVP_sha224();
        case 256: return EVP_sha256();
        case 384: return EVP_sha384();
        case 512: return EVP_sha512();
        default: return nullptr;
    }
}

Owned<BIO> memBio(const QByteArray& bytes)
{
    // The BIO reads straight from the array's memory without copying it, so bytes must outlive the
    // returned object.
    return Owned<BIO>(BIO_new_mem_buf(bytes.constData(), bytes.size()));
}

// A certificate read as PEM, else as DER from the same bytes.
Owned<X509> readIssuer(const QByteArray& bytes)
{
    Owned<BIO> bio = memBio(bytes);
    if (!bio) return nullptr;
    Owned<X509> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (cert) return cert;
    qDebug() << "PEM read bio X509 failed. Trying to read DER format...";
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.constData());
    return Owned<X509>(d2i_X509(nullptr, &p, bytes.size()));
}

}  // namespace

int Verifier::digest(const QByteArray& data, QByteArray& out, int bits)
{
    // Clearing first leaves out empty on every failure, but it also means out must not be the same
    // object as data.
    out.clear();
    const EVP_MD* md = mdOfBits(bits);
    if (!md) return -1;
    Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return -1;
    // bits doubles as the chunk length in bytes: 600 bytes at 256 go in as 256, 256 and 88. The
    // split does not affect the hash, and empty data skips the loop and gives the hash of nothing.
    for (int pos = 0; pos < data.size(); pos += bits) {
        const int n = qMin(bits, data.size() - pos);
        if (EVP_DigestUpdate(ctx.get(), data.constData() + pos, size_t(n)) != 1) return -1;
    }
    QByteArray result(EVP_MAX_MD_SIZE, '\0');
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(result.data()), &len) != 1) return -1;
    result.resize(int(len));
    out = result;
    return 1;
}

int Verifier::verifyBuf(const QByteArray& data, const QByteArray& signature, const QByteArray& certPem)
{
    // Only the text before the first zero byte is parsed as PEM; a buffer without one is used
    // whole.
    const int nul = certPem.indexOf('\0');
    const QByteArray pem = nul < 0 ? certPem : certPem.left(nul);
    Owned<BIO> bio = memBio(pem);
    if (!bio) {
        qDebug() << "Create bio object failed";
        return -1;
    }
    Owned<X509> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) {
        qDebug() << "Create x509 cert failed";
        return -1;
    }
    int bits = 0;
    const EVP_MD* md = certDigest(cert.get(), &bits);
    if (!md) {
        qDebug() << "unsupported certificate signature algorithm" << X509_get_signature_nid(cert.get());
        return -1;
    }
    Owned<EVP_PKEY> key(X509_get_pubkey(cert.get()));
    if (!key) return -1;
    QByteArray d;
    if (digest(data, d, bits) != 1) return -1;
    Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key.get()) != 1) return -1;
    // d is passed as the message, so OpenSSL hashes it once more with md. Callers must compare the
    // result with 1, since a negative error would also count as true.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.constData()),
                            size_t(signature.size()), reinterpret_cast<const unsigned char*>(d.constData()),
                            size_t(d.size()));
}

int Verifier::verifyCert(const QByteArray& cert, const QByteArray& issuerPem)
{
    Owned<X509> issuer = readIssuer(issuerPem);
    if (!issuer) return 0;
    Owned<EVP_PKEY> issuerKey(X509_get_pubkey(issuer.get()));
    if (!issuerKey) return 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(cert.constData());
    Owned<X509> subject(d2i_X509_AUX(nullptr, &p, cert.size()));
    if (!subject) {
        qDebug() << "PEM read SubCA certificate failed. Trying to read DER format...";
        // Parsing moves p forward, so the second attempt starts again from the first byte. The
        // plain form does not expect trust data after the certificate.
        p = reinterpret_cast<const unsigned char*>(cert.constData());
        subject.reset(d2i_X509(nullptr, &p, cert.size()));
    }
    if (!subject) return 0;
    // The subject must itself be a certificate authority, not any certificate the
    // root happens to have signed.
    if (X509_check_ca(subject.get()) != 1) {
        // X509_check_ca also returns other non-zero values, such as for an old self-signed version
        // 1 certificate; those end here too.
        qDebug() << "SubCA certificate is not a CA";
        return 0;
    }
    Owned<X509_STORE> store(X509_STORE_new());
    Owned<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
    // The store takes its own reference to the issuer, so both owners release it independently. No
    // partial-chain flag is set, so the issuer has to be self-signed for the chain to end there.
    if (!store || !ctx || X509_STORE_add_cert(store.get(), issuer.get()) != 1) return 0;
    if (X509_STORE_CTX_init(ctx.get(), store.get(), subject.get(), nullptr) != 1) return 0;
    // Only the built-in root is trusted, whatever the subject says of itself.
    X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_X509_STRICT);
    if (X509_verify_cert(ctx.get()) == 1) return 1;
    qDebug() << "SubCA chain check failed:" << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
    return 0;
}
