/*
 * Stores and fetches one password per reader and purpose through MW_Cache, addressed by the reader
 * name plus one of two fixed item keys that toVerify selects. A value written with one toVerify
 * setting is found only with the same setting.
 */
#include "passwordmanager.h"

#include <cstring>

#include "cache.h"
#include "Common/trace.h"
#include "logger.h"

namespace {

MW_TRACE_SOURCE("passwordmanager", MW_ErrorDomain::Password);

// The key is the text without its terminating zero. Reading and writing both build it here, so a
// changed text makes entries stored under the old one unreachable.
SecureVector<unsigned char> itemKey(bool toVerify)
{
    const char* name = toVerify ? "CAN_TO_VERIFY" : "CAN_VERIFIED";
    SecureVector<unsigned char> out;
    out.append(reinterpret_cast<const unsigned char*>(name), std::strlen(name));
    return out;
}

}  // namespace

int MW_PasswordManager::getPassword(const char* readerName, SecureVector<unsigned char>& out, bool toVerify)
{
    MW_CALL(MW_LOG_PASSWORD_MANAGER);
    if (readerName == nullptr || *readerName == '\0') {
        MW_FAIL(MW_PASSWORD_BAD_READER_NAME, "Invalid parameter: reader name");
    }
    MW_INFO(MW_LOG_PASSWORD_MANAGER, "Reading password from cache...");
    int rv = MW_Cache::get(readerName, itemKey(toVerify), out, false);
    if (rv == 0) {
        MW_INFO(MW_LOG_PASSWORD_MANAGER, "Password found in cache");
        MW_RETURN(MW_LOG_PASSWORD_MANAGER, 0);
    }
    // After a failed read the caller's buffer is empty, and a plain miss keeps a code of its own.
    out.clear();
    int result = rv == MW_CACHE_NOT_FOUND ? MW_PASSWORD_NOT_IN_CACHE : MW_PASSWORD_ERROR;
    MW_FAIL(result, "Cannot read password from cache, error: %i", rv);
}

int MW_PasswordManager::setPassword(const char* readerName, const SecureVector<unsigned char>& value, bool toVerify)
{
    MW_CALL(MW_LOG_PASSWORD_MANAGER);
    // An empty value is refused, so this call cannot blank out an entry.
    if (readerName == nullptr || *readerName == '\0' || value.empty()) {
        MW_FAIL(MW_PASSWORD_BAD_READER_NAME, "Invalid parameter: reader name or value");
    }
    int rv = MW_Cache::set(readerName, itemKey(toVerify), value, false);
    if (rv != 0) {
        MW_FAIL(MW_PASSWORD_ERROR, "Cannot store password in cache, error: %i", rv);
    }
    MW_RETURN(MW_LOG_PASSWORD_MANAGER, 0);
}
