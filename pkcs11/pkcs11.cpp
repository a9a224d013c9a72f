// Load and unload of the module: one line in the log naming the host program. When the
// host unloads the module (dlclose) and runs on, the threads the module started end first:
// the shared cache's connection is dropped and the session bus thread joined, which would
// otherwise wake up in unmapped code. At process exit there is nothing to end, and nothing
// may be touched: the exit handlers have destroyed the module's static objects already.
#include <unistd.h>

#include <cstring>

#include "Common/trace.h"
#include "cache.h"
#include "logger.h"
#include "notify/notify.h"

MW_TRACE_SOURCE("pkcs11", MW_ErrorDomain::Library);

namespace {

constexpr size_t kPathSize = 1024;

// The host program's executable path, or "Unknown process name".
void hostProgram(char (&buffer)[kPathSize])
{
    std::strncpy(buffer, "Unknown process name", kPathSize);
    char path[kPathSize];
    const ssize_t n = readlink("/proc/self/exe", path, kPathSize - 1);
    if (n > 0) {
        path[n] = '\0';
        std::memcpy(buffer, path, static_cast<size_t>(n) + 1);
    }
}

// Set while the module's objects with static storage are destroyed. At dlclose that
// happens after the unload hook; at process exit, before it.
bool g_staticsGone = false;
struct StaticsWatch {
    ~StaticsWatch() { g_staticsGone = true; }
} g_staticsWatch;

__attribute__((constructor)) void lib_load()
{
    try {
        char buffer[kPathSize];
        hostProgram(buffer);
        MW_INFO(MW_LOG_PKCS11, "DLL PKCS#11 ATTACH PROCESS | %s", buffer);
    } catch (...) {
    }
}

__attribute__((destructor)) void lib_unload()
{
    try {
        char buffer[kPathSize];
        hostProgram(buffer);
        MW_INFO(MW_LOG_PKCS11, "DLL PKCS#11 DETACH PROCESS | %s", buffer);
        if (g_staticsGone) return;
        MW_Cache::release();
        if (!kelvanor::notify::shutdown()) MW_ERROR("The session bus thread did not end");
        MW_Logger::release();
    } catch (...) {
    }
}

}  // namespace
