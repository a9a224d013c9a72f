#pragma once
// OpenSSL parameter helpers shared by the key objects.

#include <openssl/evp.h>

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
}  // namespace mwdata
