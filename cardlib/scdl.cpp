/*
 * Logs each call to dlopen, dlsym and dlclose and turns null arguments away before the loader sees
 * them.
 */
#include "scdl.h"

#include <dlfcn.h>

#include "logger.h"

static const char* const kSrc = "scdl";

void* MW_Scdl::dl_open(const char* path)
{
    MW_LoggerC::logf(__FUNCTION__, kSrc, __LINE__, MW_LOG_SCDL | MW_LOG_INFO, "Open library: %s", path ? path : "");
    // dlopen would answer a null path with a handle to the main program.
    if (!path) return nullptr;
    return dlopen(path, RTLD_LAZY);
}

void* MW_Scdl::dl_sym(void* handle, const char* name)
{
    MW_LoggerC::logf(__FUNCTION__, kSrc, __LINE__, MW_LOG_SCDL | MW_LOG_DETAIL | MW_LOG_INFO, "Get symbol library: %s",
                     name ? name : "");
    // On Linux a null handle means RTLD_DEFAULT, a search of the whole process.
    if (!handle || !name) return nullptr;
    return dlsym(handle, name);
}

int MW_Scdl::dl_close(void* handle)
{
    MW_LoggerC::log(__FUNCTION__, kSrc, __LINE__, MW_LOG_SCDL | MW_LOG_INFO, "Close library");
    if (!handle) return -1;
    return dlclose(handle);
}
