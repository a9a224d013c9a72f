/*
 * Answers attribute queries for the X.509 certificates on a card. getAttribute has checkCardRecord
 * vet the request, builds one attribute_answer from the card object's getters and fields, and
 * passes it to deliver together with the caller's attribute. The helpers decide what a failed
 * getter becomes: an empty value for bytes, a failing answer for dates. A type the switch does not
 * name goes to PKCS11_Storage::getAttribute instead.
 */
#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <cstring>

#include "Common/trace.h"
#include "Object/pkcs11_object.h"
#include "cardlib/driver.h"
#include "pkcs11.h"

MW_TRACE_SOURCE("Object/pkcs11_certificate", MW_ErrorDomain::Library);

using MW_PKCS::attribute_answer;

namespace {

constexpr size_t kCheckValueLength = 3;

// The certificate's bytes from one of its getters; empty on failure.
bytes fetched(long result, bytes& value)
{
    // A getter that fails may leave part of a value behind, so it is wiped before it is copied
    // out.
    if (result != 0) mwWipe(value);
    return value;
}

// The serial number as the standard wants it: the DER INTEGER.
bytes serialDer(const MW_CertObject& cert)
{
    X509* x = cert.x509();
    const ASN1_INTEGER* serial = x ? X509_get0_serialNumber(x) : nullptr;
    // The call with a null output just measures. The second call writes and moves p past the end,
    // so p has to be a variable apart from out. A serial number of 128 takes the four bytes 02 02
    // 00 80: tag, length, and a leading zero that keeps it positive.
    const int length = serial ? i2d_ASN1_INTEGER(serial, nullptr) : 0;
    if (length <= 0) return {};
    bytes out(static_cast<size_t>(length));
    unsigned char* p = out.data();
    if (i2d_ASN1_INTEGER(serial, &p) != length) return {};
    return out;
}

// CK_DATE of a day, month and year text; all zeros when a part is short.
void dateOf(attribute_answer& answer, long result, const std::string& day, const std::string& month,
            const std::string& year)
{
    // A failed getter becomes an error on reading, while a text that is too short is answered with
    // eight zero bytes. The texts 05, 03 and 2031 become the characters 20310305, without a
    // terminator.
    if (result != 0) {
        attribute_answer::failsOnRead(answer, sizeof(CK_DATE));
        return;
    }
    CK_DATE date;
    std::memset(&date, 0, sizeof(date));
    if (day.size() >= 2 && month.size() >= 2 && year.size() >= 4) {
        std::memcpy(date.year, year.data(), 4);
        std::memcpy(date.month, month.data(), 2);
        std::memcpy(date.day, day.data(), 2);
    }
    const auto* p = reinterpret_cast<const unsigned char*>(&date);
    attribute_answer::ofBytes(answer, bytes(p, p + sizeof(date)));
}

}  // namespace

CK_RV PKCS11_Certificate::getAttribute(const MW_PKCS::slot_ptr& slot, MW_PKCS::object_data* record,
                                       CK_ATTRIBUTE* attribute)
{
    std::shared_ptr<MW_Container> container;
    const CK_RV ready = PKCS11_Object::checkCardRecord(slot, record, attribute, container);
    if (ready != CKR_OK) MW_CK_RETURN(ready);
    auto* cert = static_cast<MW_CertObject*>(MW_PKCS::cardObjectOf(record));
    attribute_answer answer;
    bytes value;
    std::string day, month, year;
    switch (attribute->type) {
        // fetched takes value by reference and reads it in its body, after the getter has filled
        // it, whichever argument is evaluated first. Taking it by value could copy it while still
        // empty; the date cases rely on the same.
        case CKA_VALUE: attribute_answer::ofBytes(answer, fetched(cert->getCert(value), value)); break;
        case CKA_CERTIFICATE_TYPE: attribute_answer::ofULong(answer, CKC_X_509); break;
        case CKA_ISSUER: attribute_answer::ofBytes(answer, fetched(cert->getIssuer(value), value)); break;
        case CKA_SERIAL_NUMBER: attribute_answer::ofBytes(answer, serialDer(*cert)); break;
        case CKA_TRUSTED: attribute_answer::ofBool(answer, cert->trusted); break;
        case CKA_CERTIFICATE_CATEGORY: attribute_answer::ofULong(answer, 0); break;
        case CKA_JAVA_MIDP_SECURITY_DOMAIN:
        case CKA_URL:
        case CKA_HASH_OF_SUBJECT_PUBLIC_KEY:
        case CKA_HASH_OF_ISSUER_PUBLIC_KEY:
        case CKA_NAME_HASH_ALGORITHM: attribute_answer::unavailable(answer); break;
        case CKA_CHECK_VALUE: {
            bytes der, digest;
            // The check value is the first three bytes of the SHA-1 digest over the whole DER
            // certificate. A failure at one of these steps leaves it empty.
            if (cert->getCert(der) == 0 && !der.empty() &&
                MW_Security::hashValuesToKey(MW_Security::HASH_SHA1, {der}, digest) == 0 &&
                digest.size() >= kCheckValueLength)
                digest.resize(kCheckValueLength);
            else
                digest.clear();
            mwWipe(der);
            attribute_answer::ofBytes(answer, digest);
            break;
        }
        case CKA_SUBJECT: attribute_answer::ofBytes(answer, fetched(cert->getSubject(value), value)); break;
        case CKA_ID: attribute_answer::ofBytes(answer, cert->id); break;
        case CKA_START_DATE: dateOf(answer, cert->getStartDate(day, month, year), day, month, year); break;
        case CKA_END_DATE: dateOf(answer, cert->getEndDate(day, month, year), day, month, year); break;
        // The certificate's own public key: a key of the same id on the card may
        // be another one.
        case CKA_PUBLIC_KEY_INFO:
            attribute_answer::ofBytes(answer, fetched(cert->getPublicKeyBytes(value), value));
            break;
        default: return PKCS11_Storage::getAttribute(slot, record, attribute);
    }
    mwWipe(value);
    const CK_RV rv = MW_PKCS::deliver(attribute, answer);
    if (rv != CKR_OK) MW_CK_RETURN(rv);
    return rv;
}
