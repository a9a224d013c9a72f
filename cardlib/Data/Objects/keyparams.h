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
}  // namespace mwdata
