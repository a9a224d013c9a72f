/*
 * Turns DER bytes into display strings with OpenSSL. readCertificate parses the bytes once, then
 * the helpers format names, dates and raw bytes; a helper that fails yields an empty string, so
 * one unreadable field does not reject the certificate. The parsed objects sit in unique_ptr, so
 * an early return frees them too.
 */
#include "security/certificate.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>

namespace kelvanor {
namespace security {
namespace {

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};

std::string nameText(const X509_NAME* name)
{
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    // Without ESC_MSB, non-ASCII letters stay UTF-8: ż remains the bytes C5 BC instead of becoming
    // the text \C5\BC.
    if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0) return {};
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

std::string timeText(const ASN1_TIME* t)
{
    struct tm tm {};
    // ASN1_TIME_to_tm takes a null time as the current time, so null must be turned away first.
    if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return {};
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return buf;
}

std::string hex(const unsigned char* data, size_t n, const char* separator)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        if (i > 0) out += separator;
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0x0F];
    }
    return out;
}

}  // namespace

bool readCertificate(const std::vector<unsigned char>& der, CertificateFields& fields)
{
    // Cleared first, so a reused struct keeps no old values after an early return.
    fields = CertificateFields();
    if (der.empty()) return false;
    const unsigned char* p = der.data();
    std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    // d2i_X509 moves p past what it parsed: one extra byte leaves p one short of the end.
    if (!cert || p != der.data() + der.size()) return false;  // trailing bytes are not one certificate

    const ASN1_INTEGER* serial = X509_get0_serialNumber(cert.get());
    fields.subject = nameText(X509_get_subject_name(cert.get()));
    fields.issuer = nameText(X509_get_issuer_name(cert.get()));
    fields.serial = serial != nullptr ? hex(serial->data, static_cast<size_t>(serial->length), "") : std::string();
    fields.notBefore = timeText(X509_get0_notBefore(cert.get()));
    fields.notAfter = timeText(X509_get0_notAfter(cert.get()));
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLength = 0;
    if (X509_digest(cert.get(), EVP_sha256(), md, &mdLength) == 1) fields.sha256 = hex(md, mdLength, ":");
    return true;
}

}  // namespace security
}  // namespace kelvanor
