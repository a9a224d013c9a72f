/*
 * Holds one certificate as DER and parses it with OpenSSL when a part of it is first needed.
 * setCert checks the framing, cuts off what follows the certificate and notes where the public key
 * information lies, so spki can copy that part without a parse. Dates, names, serial number and
 * getPublicKeyBytes go through x509, which keeps the parsed form until the next setCert. The mutex
 * covers that parsed form but not the DER bytes, so setCert must not run while another thread
 * reads the object.
 */
#include "Data/Objects/certobject.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <cstddef>

#include "Common/trace.h"
#include "Data/Objects/keyparams.h"

MW_TRACE_SOURCE("Data/Objects/certobject", MW_ErrorDomain::Library);

namespace {

// Where the SubjectPublicKeyInfo lies in a certificate's DER, and the certificate's own
// length: Certificate ::= SEQUENCE { tbsCertificate, signatureAlgorithm, signatureValue },
// tbsCertificate ::= SEQUENCE { [0] version OPTIONAL, serialNumber, signature, issuer,
// validity, subject, subjectPublicKeyInfo, ... }. False when the bytes frame no
// certificate.
bool frameCertificate(const bytes& der, size_t& length, size_t& spkiAt, size_t& spkiSize)
{
    mwdata::DerElement cert, tbs, algorithm, signature, field;
    const unsigned char* p = der.data();
    if (!mwdata::derElement(p, der.size(), cert) || cert.tag != 0x30) return false;
    const unsigned char* in = p + cert.header;
    const unsigned char* end = in + cert.length;
    // A child is framed against the bytes left in its parent, not against the whole buffer, so
    // that a length inside the certificate cannot reach beyond the element around it.
    if (!mwdata::derElement(in, cert.length, tbs) || tbs.tag != 0x30) return false;
    const unsigned char* next = in + tbs.size();
    if (!mwdata::derElement(next, static_cast<size_t>(end - next), algorithm) || algorithm.tag != 0x30) return false;
    next += algorithm.size();
    // The signature must end exactly where the outer element ends, so a fourth element inside is
    // refused. Bytes after the outer element are accepted; setCert drops them.
    if (!mwdata::derElement(next, static_cast<size_t>(end - next), signature) || signature.tag != 0x03 ||
        next + signature.size() != end)
        return false;
    const unsigned char* f = in + tbs.header;
    const unsigned char* tbsEnd = f + tbs.length;
    static const unsigned char kFields[] = {0x02, 0x30, 0x30, 0x30, 0x30, 0x30};  // serial .. subjectPublicKeyInfo
    // The version is optional: without it the first tag is the serial number's 0x02, f stays in
    // place and the loop reads that element again.
    if (mwdata::derElement(f, tbs.length, field) && field.tag == 0xA0) f += field.size();
    for (size_t i = 0; i < sizeof kFields; ++i) {
        if (!mwdata::derElement(f, static_cast<size_t>(tbsEnd - f), field) || field.tag != kFields[i]) return false;
        // Not advanced after the last field, so that f still points to the start of the key
        // information when its offset is computed below.
        if (i + 1 < sizeof kFields) f += field.size();
    }
    length = cert.size();
    spkiAt = static_cast<size_t>(f - p);
    spkiSize = field.size();
    return true;
}

}  // namespace

MW_CertObject::MW_CertObject() : MW_Object(OBJECT_CERTIFICATE) {}

MW_CertObject::MW_CertObject(MW_CertObject* source) : MW_Object(OBJECT_CERTIFICATE)
{
    if (!source) return;
    copyBase(source);
    bytes der;
    bool copied = false;
    // Going through setCert works out the key information's offsets anew; the parsed form is not
    // shared, and the copy parses for itself when asked.
    if (source->getCert(der) == 0 && setCert(der) == 0) {
        // setCert has just set this to the cut size. If the source was given 1024 bytes with a
        // certificate of 772, its certLength is 1024 while the copy would say 772.
        certLength = source->certLength;
        id = source->id;
        copied = true;
    } else {
        setCert(bytes());
    }
    mwdata::wipe(der);
    // The copy is loaded only when it really holds the source's certificate.
    loaded = copied && source->loaded;
}

MW_CertObject::~MW_CertObject()
{
    X509_free(cert_);
}

long MW_CertObject::setCert(bytes der)
{
    {
        // The old parsed form goes first and parsed_ returns to false, so that the next x509 call
        // parses the new DER. Pointers obtained from x509 earlier are invalid from here on.
        std::lock_guard<std::mutex> lock(parseMutex_);
        X509_free(cert_);
        cert_ = nullptr;
        parsed_ = false;
    }
    mwdata::wipe(der_);
    spkiAt_ = spkiSize_ = 0;
    // The size as handed in, padding included, and also set when the content is then refused.
    certLength = static_cast<int64_t>(der.size());
    loaded = false;
    size_t length = 0;
    if (der.empty() || !frameCertificate(der, length, spkiAt_, spkiSize_)) {
        spkiAt_ = spkiSize_ = 0;
        mwdata::wipe(der);
        MW_ERROR("Not a certificate");
        return 1;
    }
    der.resize(length);
    der_ = der;
    mwdata::wipe(der);
    loaded = true;
    return 0;
}

X509* MW_CertObject::x509() const
{
    std::lock_guard<std::mutex> lock(parseMutex_);
    if (!parsed_ && !der_.empty()) {
        // Set before the attempt, so a certificate that fails to parse is not tried again; x509
        // keeps returning null until setCert brings new content.
        parsed_ = true;
        const unsigned char* p = der_.data();
        cert_ = d2i_X509(nullptr, &p, static_cast<long>(der_.size()));
        if (!cert_) MW_ERROR("The certificate does not parse");
    }
    return cert_;
}

bytes MW_CertObject::spki() const
{
    if (spkiSize_ == 0 || spkiAt_ + spkiSize_ > der_.size()) return bytes();
    return bytes(der_.begin() + static_cast<std::ptrdiff_t>(spkiAt_),
                 der_.begin() + static_cast<std::ptrdiff_t>(spkiAt_ + spkiSize_));
}

long MW_CertObject::getCert(bytes& out)
{
    if (der_.empty()) {
        MW_FAIL(MW_LIB_ERROR_OBJECT_EMPTY, "Cert is null");
    }
    out = der_;
    return 0;
}

// Turns the ASN.1 text into DDMMYYYYHHMMSS. The UTCTime 250131120000Z has year 25, below 50, and
// becomes 31012025120000; the GeneralizedTime 20500131120000Z becomes 31012050120000. The zone
// letter is left out.
void MW_CertObject::convertASN1TimetoString(const ASN1_TIME* time, std::string& out)
{
    out.clear();
    if (!time) {
        MW_INFO(MW_LOG_OBJECTS, "Time is null");
        return;
    }
    const unsigned char* data = ASN1_STRING_get0_data(time);
    int size = ASN1_STRING_length(time);
    if (!data || size <= 0) {
        MW_INFO(MW_LOG_OBJECTS, "Time data is null");
        return;
    }
    std::string text(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
    std::string year;
    size_t pos = 0;
    int kind = ASN1_STRING_type(time);
    if (kind == V_ASN1_GENERALIZEDTIME) {
        year = text.substr(0, 4);
        pos = 4;
    } else if (kind == V_ASN1_UTCTIME) {
        // Two-digit years: 50 to 99 are 19YY, 00 to 49 are 20YY.
        std::string yy = text.substr(0, 2);
        bool old = yy.size() == 2 && yy >= "50";
        year = (old ? "19" : "20") + yy;
        pos = 2;
    }
    // Past the end of the text a part is empty, where substr alone would throw. A text that is too
    // short thus gives a short result, which getDate refuses below eight characters.
    auto part = [&](size_t n) {
        std::string s = pos < text.size() ? text.substr(pos, n) : std::string();
        pos += n;
        return s;
    };
    std::string month = part(2);
    std::string day = part(2);
    std::string clock = part(6);
    out = day + month + year + clock;
}

long MW_CertObject::getDate(const ASN1_TIME* time, std::string& day, std::string& month, std::string& year)
{
    // Tells a missing certificate apart from an unreadable time: a null time from a parsed
    // certificate gives an empty text and ends in -1 below.
    if (!x509()) {
        MW_FAIL(MW_LIB_ERROR_OBJECT_EMPTY, "Cert is null");
    }
    std::string text;
    convertASN1TimetoString(time, text);
    if (text.size() < 8) {
        MW_ERROR("OpenSSL error");
        return -1;
    }
    day = text.substr(0, 2);
    month = text.substr(2, 2);
    year = text.substr(4, 4);
    return 0;
}

long MW_CertObject::getStartDate(std::string& day, std::string& month, std::string& year)
{
    X509* cert = x509();
    return getDate(cert ? X509_get0_notBefore(cert) : nullptr, day, month, year);
}

long MW_CertObject::getEndDate(std::string& day, std::string& month, std::string& year)
{
    X509* cert = x509();
    return getDate(cert ? X509_get0_notAfter(cert) : nullptr, day, month, year);
}

long MW_CertObject::getName(const X509_NAME* name, bytes& out)
{
    out.clear();
    if (!x509()) {
        MW_FAIL(MW_LIB_ERROR_OBJECT_EMPTY, "Cert is null");
    }
    const unsigned char* der = nullptr;
    size_t len = 0;
    if (!name || X509_NAME_get0_der(const_cast<X509_NAME*>(name), &der, &len) != 1 || len == 0) {
        MW_ERROR("OpenSSL error");
        return -1;
    }
    // The DER belongs to the name inside the parsed certificate, so it is copied and not freed
    // here.
    out.assign(der, der + len);
    return 0;
}

long MW_CertObject::getSubject(bytes& out)
{
    X509* cert = x509();
    return getName(cert ? X509_get_subject_name(cert) : nullptr, out);
}

long MW_CertObject::getIssuer(bytes& out)
{
    X509* cert = x509();
    return getName(cert ? X509_get_issuer_name(cert) : nullptr, out);
}

long MW_CertObject::getSerialNumber(bytes& out)
{
    out.clear();
    X509* cert = x509();
    if (!cert) {
        MW_FAIL(MW_LIB_ERROR_OBJECT_EMPTY, "Cert is null");
    }
    const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
    BIGNUM* bn = serial ? ASN1_INTEGER_to_BN(serial, nullptr) : nullptr;
    // Zero is treated as a failure; BN_num_bytes would be 0 and the result empty.
    if (!bn || BN_is_zero(bn)) {
        BN_free(bn);
        MW_ERROR("OpenSSL error");
        return -1;
    }
    // The result is the bare magnitude, big-endian, without the sign byte of DER: content 00 8F
    // comes out as the single byte 8F.
    out.resize(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return 0;
}

long MW_CertObject::getPublicKeyBytes(bytes& out)
{
    X509* cert = x509();
    if (!cert) {
        loaded = false;
        MW_ERROR("Cert is null");
        return 1;
    }
    // This call returns a reference of its own, which has to be freed on each way out. The key is
    // encoded anew here, while spki copies the certificate's own bytes.
    EVP_PKEY* pub = X509_get_pubkey(cert);
    if (!pub) {
        MW_ERROR("Pub is null");
        return 1;
    }
    int len = i2d_PUBKEY(pub, nullptr);
    if (len < 1) {
        EVP_PKEY_free(pub);
        MW_ERROR("Len is 0");
        return -2;
    }
    bytes buffer(static_cast<size_t>(len));
    // i2d_PUBKEY moves the pointer it is given past the written bytes, so a separate variable is
    // passed.
    unsigned char* p = buffer.data();
    int written = i2d_PUBKEY(pub, &p);
    EVP_PKEY_free(pub);
    if (written != len) {
        MW_ERROR("Host memory error");
        return 1;
    }
    out = buffer;
    MW_INFO(MW_LOG_OBJECTS, "key data is available: %i %zu", len, out.size());
    return 0;
}
