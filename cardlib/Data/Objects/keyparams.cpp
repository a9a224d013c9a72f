#include "Data/Objects/keyparams.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/objects.h>
#include "Common/trace.h"

MW_TRACE_SOURCE("Data/Objects/keyparams", MW_ErrorDomain::Library);

namespace mwdata {

int keyParam(const EVP_PKEY* key, const char* name, bytes& out)
{
    BIGNUM* bn = nullptr;
    if (!key || EVP_PKEY_get_bn_param(key, name, &bn) != 1 || !bn) return -1;
    bytes value(static_cast<size_t>(BN_num_bytes(bn)));
    int n = BN_bn2bin(bn, value.data());
    BN_clear_free(bn);
    if (n < 0 || static_cast<size_t>(n) != value.size()) {
        wipe(value);
        return -2;
    }
    out = value;
    wipe(value);
    return 0;
}

int keyCurve(const EVP_PKEY* key)
{
    char name[50] = {0};
    size_t len = 0;
    if (!key || EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len) != 1) return 0;
    int nid = OBJ_txt2nid(name);
    return nid == NID_undef ? 0 : nid;
}

long keyCurveOID(const char* function, const EVP_PKEY* key, bool isRsa, const char* missing, bytes& out, int& nid)
{
    if (!key) {
        MW_LoggerC::logf(function, mwTraceSource_.name, __LINE__, MW_LOG_OBJECTS | MW_LOG_ERROR, "%s", missing);
        return MW_LIB_ERROR_OBJECT_EMPTY;
    }
    if (isRsa) {
        MW_LoggerC::logf(function, mwTraceSource_.name, __LINE__, MW_LOG_OBJECTS | MW_LOG_ERROR, "Invalid key type");
        return -1;
    }
    int curve = keyCurve(key);
    if (curve == 0) {
        MW_LoggerC::logf(function, mwTraceSource_.name, __LINE__, MW_LOG_OBJECTS | MW_LOG_ERROR, "OpenSSL error");
        return -1;
    }
    bytes oid = curveOID(curve);
    if (oid.empty()) {
        MW_LoggerC::logf(function, mwTraceSource_.name, __LINE__, MW_LOG_OBJECTS | MW_LOG_ERROR, "Invalid key type");
        return -1;
    }
    out = oid;
    nid = curve;
    return 0;
}

}  // namespace mwdata
