#include "Data/Objects/certobject.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include "Common/trace.h"

MW_TRACE_SOURCE("Data/Objects/certobject", MW_ErrorDomain::Library);

MW_CertObject::MW_CertObject() : MW_Object(OBJECT_CERTIFICATE), cert(X509_new()) {}

MW_CertObject::MW_CertObject(MW_CertObject* source) : MW_Object(OBJECT_CERTIFICATE)
{
    if (!source) return;
    copyBase(source);
    bytes der;
    bool copied = false;
    if (source->getCert(der) == 0 && setCert(der) == 0) {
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
    X509_free(cert);
}

long MW_CertObject::setCert(bytes der)
{
    X509_free(cert);
    cert = X509_new();
    certLength = static_cast<int64_t>(der.size());
    loaded = false;
    long result = 0;
    BIO* bio = BIO_new_mem_buf(der.data(), static_cast<int>(der.size()));
    if (!bio) {
        MW_ERROR("Memory host error");
        result = -1;
    } else {
        X509* parsed = der.empty() ? nullptr : d2i_X509_bio(bio, nullptr);
        BIO_free(bio);
        if (!parsed) {
            MW_ERROR("OpenSSL bio error");
            result = 1;
        } else {
            X509_free(cert);
            cert = parsed;
            loaded = true;
        }
    }
    mwdata::wipe(der);
    return result;
}

long MW_CertObject::getCert(bytes& out)
{
    if (!cert) {
        MW_FAIL(MW_LIB_ERROR_OBJECT_EMPTY, "Cert is null");
    }
    int len = i2d_X509(cert, nullptr);
    if (len < 1) {
        MW_ERROR("Len cert is 0");
        return -2;
    }
    bytes buffer(static_cast<size_t>(len));
    unsigned char* p = buffer.data();
    if (i2d_X509(cert, &p) != len) {
        mwdata::wipe(buffer);
        MW_ERROR("Dest is null");
        return -3;
    }
    out = buffer;
    mwdata::wipe(buffer);
    return 0;
}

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
    if (!cert) {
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
    return getDate(cert ? X509_get0_notBefore(cert) : nullptr, day, month, year);
}

long MW_CertObject::getEndDate(std::string& day, std::string& month, std::string& year)
{
    return getDate(cert ? X509_get0_notAfter(cert) : nullptr, day, month, year);
}

long MW_CertObject::getName(const X509_NAME* name, bytes& out)
{
    out.clear();
    if (!cert) {
        MW_FAIL(MW_LIB_ERROR_OBJECT_EMPTY, "Cert is null");
    }
    const unsigned char* der = nullptr;
    size_t len = 0;
    if (!name || X509_NAME_get0_der(const_cast<X509_NAME*>(name), &der, &len) != 1 || len == 0) {
        MW_ERROR("OpenSSL error");
        return -1;
    }
    out.assign(der, der + len);
    return 0;
}

long MW_CertObject::getSubject(bytes& out)
{
    return getName(cert ? X509_get_subject_name(cert) : nullptr, out);
}

long MW_CertObject::getIssuer(bytes& out)
{
    return getName(cert ? X509_get_issuer_name(cert) : nullptr, out);
}

long MW_CertObject::getSerialNumber(bytes& out)
{
    out.clear();
    if (!cert) {
        MW_FAIL(MW_LIB_ERROR_OBJECT_EMPTY, "Cert is null");
    }
    const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
    BIGNUM* bn = serial ? ASN1_INTEGER_to_BN(serial, nullptr) : nullptr;
    if (!bn || BN_is_zero(bn)) {
        BN_free(bn);
        MW_ERROR("OpenSSL error");
        return -1;
    }
    out.resize(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return 0;
}

long MW_CertObject::getPublicKeyBytes(bytes& out)
{
    if (!cert) {
        loaded = false;
        MW_ERROR("Cert is null");
        return 1;
    }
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
