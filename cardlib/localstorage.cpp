#include "localstorage.h"

#include <vector>

#include "commonstr.h"
#include "logger.h"
#include "security_lib.h"

namespace {
const char* const kSource = "localstorage";
}

bool MW_LocalStorage::isDisable()
{
    MW_LoggerC::call1(__FUNCTION__, kSource, __LINE__, MW_LOG_LOCAL_STORAGE);
    MW_LoggerC::end2(__FUNCTION__, kSource, __LINE__, MW_LOG_LOCAL_STORAGE, "LocalStorage is disabled");
    return true;
}

int MW_LocalStorage::clear(std::string)
{
    MW_LoggerC::call1(__FUNCTION__, kSource, __LINE__, MW_LOG_LOCAL_STORAGE);
    MW_LoggerC::ret1(__FUNCTION__, kSource, __LINE__, MW_LOG_ERROR, -1);
    return -1;
}

bool MW_LocalStorage::exist(std::string, MW_Bytes, MW_Bytes)
{
    MW_LoggerC::call1(__FUNCTION__, kSource, __LINE__, MW_LOG_LOCAL_STORAGE);
    MW_LoggerC::end1(__FUNCTION__, kSource, __LINE__, MW_LOG_LOCAL_STORAGE);
    return false;
}

int MW_LocalStorage::getObject(std::string, MW_Bytes, MW_Bytes&, MW_Bytes, MW_Bytes)
{
    MW_LoggerC::call1(__FUNCTION__, kSource, __LINE__, MW_LOG_LOCAL_STORAGE);
    MW_LoggerC::ret1(__FUNCTION__, kSource, __LINE__, MW_LOG_ERROR, -1);
    return -1;
}

int MW_LocalStorage::setObject(std::string, MW_Bytes, MW_Bytes&, MW_Bytes, MW_Bytes)
{
    MW_LoggerC::call1(__FUNCTION__, kSource, __LINE__, MW_LOG_LOCAL_STORAGE);
    MW_LoggerC::ret1(__FUNCTION__, kSource, __LINE__, MW_LOG_ERROR, -1);
    return -1;
}

std::string MW_LocalStorage::getStorageDir(std::string)
{
    MW_LoggerC::call1(__FUNCTION__, kSource, __LINE__, MW_LOG_LOCAL_STORAGE);
    MW_LoggerC::end2(__FUNCTION__, kSource, __LINE__, MW_LOG_ERROR, "Local storage dir empty");
    return std::string();
}

bool MW_LocalStorage::createDir(std::string)
{
    MW_LoggerC::call1(__FUNCTION__, kSource, __LINE__, MW_LOG_LOCAL_STORAGE);
    MW_LoggerC::end1(__FUNCTION__, kSource, __LINE__, MW_LOG_LOCAL_STORAGE);
    return true;
}

std::string MW_LocalStorage::getObjectFileName(MW_Bytes first, MW_Bytes second)
{
    MW_LoggerC::call1(__FUNCTION__, kSource, __LINE__, MW_LOG_LOCAL_STORAGE);
    MW_Bytes data = second;
    data.append(first);
    std::vector<SecureVector<unsigned char>> parts{data.data()};
    SecureVector<unsigned char> digest;
    if (MW_Security::hashValuesToKey(MW_Security::HASH_SHA256, parts, digest) != 0 || digest.empty()) {
        MW_LoggerC::end2(__FUNCTION__, kSource, __LINE__, MW_LOG_ERROR, "Object file name | error security lib");
        return std::string();
    }
    std::string name = MW_CommonStr::byte2HexStr(digest.toVector(), false, false);
    name += ".data";
    MW_LoggerC::end2f(__FUNCTION__, kSource, __LINE__, MW_LOG_LOCAL_STORAGE, "Object file name: %s", name.c_str());
    return name;
}
