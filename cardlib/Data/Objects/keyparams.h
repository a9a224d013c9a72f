#pragma once
// OpenSSL parameter helpers shared by the key objects.

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>

#include "Data/datadeps.h"

namespace mwdata {
// Big-number parameter `name` of `key` as minimal big-endian bytes: 0, -1 absent,
// -2 conversion failure. The big number is cleared when released.
int keyParam(const EVP_PKEY* key, const char* name, bytes& out);
// The curve value (OpenSSL NID) of an EC key, 0 when unknown.
int keyCurve(const EVP_PKEY* key);
// The DER identifier (06 L ...) of an EC key's curve and its NID, for the key
// objects' getOID, logging under `function`: -1108 without key (logged as
// `missing`), -1 for an RSA key or a curve outside the table.
long keyCurveOID(const char* function, const EVP_PKEY* key, bool isRsa, const char* missing, bytes& out, int& nid);

// One DER element at the start of `data`: its tag and where its content lies. False
// when the bytes do not hold a whole element with a one-byte tag and a definite length
// of at most four length bytes.
struct DerElement {
    unsigned char tag = 0;
    size_t header = 0;  // tag and length bytes
    size_t length = 0;  // content bytes
    size_t size() const { return header + length; }
};
bool derElement(const unsigned char* data, size_t size, DerElement& out);

// What a SubjectPublicKeyInfo says without decoding the key: RSA (rsaEncryption with its
// NULL parameters) with the modulus size, or EC (id-ecPublicKey with a named curve) with
// the curve's NID and size. False for anything else, which only a decoder can tell.
struct SpkiSummary {
    int keyType = 0;  // MW_Object::KEY_RSA or KEY_EC
    int curve = 0;    // NID, EC only
    uint64_t bits = 0;
    bytes material;  // RSA: the modulus without leading zeros; EC: the point as the key's bit string holds it
};
bool summarizeSpki(const bytes& spki, SpkiSummary& out);
}  // namespace mwdata
