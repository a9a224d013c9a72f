#include "localstorage.h"

#include <openssl/evp.h>

#include "logger.h"

namespace {
const char* const kSource = "localstorage";
}

bool MW_LocalStorage::isDisable() {
  MW_LoggerC::call1(__FUNCTION__, kSource, __LINE__, MW_LOG_LOCAL_STORAGE);
  MW_LoggerC::end2(__FUNCTION__, kSource, __LINE__, MW_LOG_LOCAL_STORAGE, "LocalStorage is disabled");
  return true;
}

int MW_LocalStorage::clear(std::string) {
  MW_LoggerC::call1(__FUNCTION__, kSource, __LINE__, MW_LOG_LOCAL_STORAGE);
  MW_LoggerC::ret1(__FUNCTION__, kSource, __LINE__, MW_LOG_LOCAL_STORAGE | MW_LOG_ERROR, -1);
  return -1;
}

bool MW_LocalStorage::exist(std::string, MW_Bytes, MW_Bytes) {
  MW_LoggerC::call1(__FUNCTION__, kSource, __LINE__, MW_LOG_LOCAL_STORAGE);
  MW_LoggerC::end1(__FUNCTION__, kSource, __LINE__, MW_LOG_LOCAL_STORAGE);
  return false;
}

int MW_LocalStorage::getObject(std::string, MW_Bytes, MW_Bytes&, MW_Bytes, MW_Bytes) {
  MW_LoggerC::call1(__FUNCTION__, kSource, __LINE__, MW_LOG_LOCAL_STORAGE);
  MW_LoggerC::ret1(__FUNCTION__, kSource, __LINE__, MW_LOG_LOCAL_STORAGE | MW_LOG_ERROR, -1);
  return -1;
}

int MW_LocalStorage::setObject(std::string, MW_Bytes, MW_Bytes&, MW_Bytes, MW_Bytes) {
  MW_LoggerC::call1(__FUNCTION__, kSource, __LINE__, MW_LOG_LOCAL_STORAGE);
  MW_LoggerC::ret1(__FUNCTION__, kSource, __LINE__, MW_LOG_LOCAL_STORAGE | MW_LOG_ERROR, -1);
  return -1;
}

std::string MW_LocalStorage::getStorageDir(std::string) {
  MW_LoggerC::call1(__FUNCTION__, kSource, __LINE__, MW_LOG_LOCAL_STORAGE);
  MW_LoggerC::end2(__FUNCTION__, kSource, __LINE__, MW_LOG_LOCAL_STORAGE | MW_LOG_ERROR, "Local storage dir empty");
  return std::string();
}

bool MW_LocalStorage::createDir(std::string) {
  MW_LoggerC::call1(__FUNCTION__, kSource, __LINE__, MW_LOG_LOCAL_STORAGE);
  MW_LoggerC::end1(__FUNCTION__, kSource, __LINE__, MW_LOG_LOCAL_STORAGE);
  return true;
}

std::string MW_LocalStorage::getObjectFileName(MW_Bytes first, MW_Bytes second) {
  MW_LoggerC::call1(__FUNCTION__, kSource, __LINE__, MW_LOG_LOCAL_STORAGE);
  MW_Bytes data = second;
  data.append(first);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.begin(), static_cast<size_t>(data.size()), digest, &length, EVP_sha256(), nullptr) != 1 ||
      length != 32) {
    MW_LoggerC::end2(__FUNCTION__, kSource, __LINE__, MW_LOG_LOCAL_STORAGE | MW_LOG_ERROR,
                     "Object file name | error security lib");
    return std::string();
  }
  MW_Bytes hex = MW_Bytes(length, digest).toHex(false, false);
  std::string name(hex.begin(), hex.end());
  name += ".data";
  MW_LoggerC::end2f(__FUNCTION__, kSource, __LINE__, MW_LOG_LOCAL_STORAGE, "Object file name: %s", name.c_str());
  return name;
}
