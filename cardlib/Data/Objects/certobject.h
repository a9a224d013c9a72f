#pragma once

#include <openssl/x509.h>

#include <mutex>

#include "Data/Objects/object.h"

class MW_CertObject : public MW_Object {
public:
    MW_CertObject();
    explicit MW_CertObject(MW_CertObject* source);
    ~MW_CertObject() override;
    MW_CertObject(const MW_CertObject&) = delete;
    MW_CertObject& operator=(const MW_CertObject&) = delete;

    // Keeps the certificate's DER, cut after its outer element. Only its framing is
    // checked here (a certificate's three elements, and the key information in its
    // place): 0, or 1 with nothing loaded when the content is no certificate. It is
    // parsed when something asks for one of its parts.
    long setCert(bytes der);
    long getCert(bytes& out);
    long getStartDate(std::string& day, std::string& month, std::string& year);
    long getEndDate(std::string& day, std::string& month, std::string& year);
    static void convertASN1TimetoString(const ASN1_TIME* time, std::string& out);
    long getSubject(bytes& out);
    long getIssuer(bytes& out);
    long getSerialNumber(bytes& out);
    long getPublicKeyBytes(bytes& out);

    // The certificate parsed, at the first call; null when there is none or it does not
    // parse. Owned by the object.
    X509* x509() const;
    // Its SubjectPublicKeyInfo as the certificate holds it, byte for byte, without
    // parsing; empty without a certificate.
    bytes spki() const;

    bytes id;
    int64_t certLength = 0;

private:
    long getDate(const ASN1_TIME* time, std::string& day, std::string& month, std::string& year);
    long getName(const X509_NAME* name, bytes& out);

    bytes der_;
    size_t spkiAt_ = 0, spkiSize_ = 0;
    mutable std::mutex parseMutex_;  // guards the two below
    mutable X509* cert_ = nullptr;
    mutable bool parsed_ = false;
};
