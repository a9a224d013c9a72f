/*
 * Stands in for an on-disk object store that is switched off: reading, writing and clearing fail
 * with one fixed code, and a lookup finds nothing. Only the file name calculation does real work.
 * No state is kept between calls, so they may come in any order.
 */
#include "localstorage.h"

#include <vector>

#include "commonstr.h"
#include "Common/trace.h"
#include "logger.h"
#include "security_lib.h"

namespace {
MW_TRACE_SOURCE("localstorage", MW_ErrorDomain::Cache);
// The store is switched off: its data operations fail as the cache layer's general failure.
constexpr int kSwitchedOff = MW_CACHE_ERROR;
}  // namespace

bool MW_LocalStorage::isDisable()
{
    MW_CALL(MW_LOG_LOCAL_STORAGE);
    MW_LoggerC::end2(__func__, mwTraceSource_.name, __LINE__, MW_LOG_LOCAL_STORAGE, "LocalStorage is disabled");
    return true;
}

int MW_LocalStorage::clear(std::string)
{
    MW_CALL(MW_LOG_LOCAL_STORAGE);
    MW_RETURN(MW_LOG_LOCAL_STORAGE, kSwitchedOff);
}

bool MW_LocalStorage::exist(std::string, MW_Bytes, MW_Bytes)
{
    MW_CALL(MW_LOG_LOCAL_STORAGE);
    MW_LoggerC::end1(__func__, mwTraceSource_.name, __LINE__, MW_LOG_LOCAL_STORAGE);
    return false;
}

// The reference argument is left as the caller passed it, so only the return code tells that
// nothing was read.
int MW_LocalStorage::getObject(std::string, MW_Bytes, MW_Bytes&, MW_Bytes, MW_Bytes)
{
    MW_CALL(MW_LOG_LOCAL_STORAGE);
    MW_RETURN(MW_LOG_LOCAL_STORAGE, kSwitchedOff);
}

int MW_LocalStorage::setObject(std::string, MW_Bytes, MW_Bytes&, MW_Bytes, MW_Bytes)
{
    MW_CALL(MW_LOG_LOCAL_STORAGE);
    MW_RETURN(MW_LOG_LOCAL_STORAGE, kSwitchedOff);
}

// The empty string means there is no directory; a caller must test for it before building a path.
std::string MW_LocalStorage::getStorageDir(std::string)
{
    MW_CALL(MW_LOG_LOCAL_STORAGE);
    MW_LoggerC::end2(__func__, mwTraceSource_.name, __LINE__, MW_LOG_ERROR, "Local storage dir empty");
    return std::string();
}

// Answers true without touching the file system, so the result does not show that a directory
// exists.
bool MW_LocalStorage::createDir(std::string)
{
    MW_CALL(MW_LOG_LOCAL_STORAGE);
    MW_LoggerC::end1(__func__, mwTraceSource_.name, __LINE__, MW_LOG_LOCAL_STORAGE);
    return true;
}

// The name is the hex form of a SHA-256 digest over `second` followed by `first`, plus ".data".
// The order matters: swapping two different arguments generally gives another name.
std::string MW_LocalStorage::getObjectFileName(MW_Bytes first, MW_Bytes second)
{
    MW_CALL(MW_LOG_LOCAL_STORAGE);
    MW_Bytes data = second;
    data.append(first);
    std::vector<SecureVector<unsigned char>> parts{data.data()};
    SecureVector<unsigned char> digest;
    // An empty digest counts as failure too; otherwise the name would be a bare ".data", the same
    // for every object.
    if (MW_Security::hashValuesToKey(MW_Security::HASH_SHA256, parts, digest) != 0 || digest.empty()) {
        MW_LoggerC::end2(__func__, mwTraceSource_.name, __LINE__, MW_LOG_ERROR,
                         "Object file name | error security lib");
        return std::string();
    }
    std::string name = MW_CommonStr::byte2HexStr(digest.toVector(), false, false);
    name += ".data";
    MW_LoggerC::end2f(__func__, mwTraceSource_.name, __LINE__, MW_LOG_LOCAL_STORAGE, "Object file name: %s",
                      name.c_str());
    return name;
}
