#pragma once

#include <openssl/x509.h>

#include "Data/Objects/object.h"

class MW_CertObject : public MW_Object {
public:
    MW_CertObject();
    explicit MW_CertObject(MW_CertObject* source);
    ~MW_CertObject() override;

    long setCert(bytes der);
    long getCert(bytes& out);
    long getStartDate(std::string& day, std::string& month, std::string& year);
    long getEndDate(std::string& day, std::string& month, std::string& year);
    static void convertASN1TimetoString(const ASN1_TIME* time, std::string& out);
    long getSubject(bytes& out);
    long getIssuer(bytes& out);
    long getSerialNumber(bytes& out);
    long getPublicKeyBytes(bytes& out);

    bytes id;
    int64_t certLength = 0;
    X509* cert = nullptr;

private:
    long getDate(const ASN1_TIME* time, std::string& day, std::string& month, std::string& year);
    long getName(const X509_NAME* name, bytes& out);
};
