#pragma once
// The wall around every exported entry point: no C++ exception reaches a C caller.
// An exception that escapes a member is logged by its entry's name and answered
// with CKR_GENERAL_ERROR.
#include <exception>

#include "cryptoki.h"
#include "logger.h"

namespace mwp11 {

template <typename Work>
CK_RV wall(const char* function, Work&& work) noexcept
{
    try {
        return work();
    } catch (const std::exception& e) {
        try {
            MW_LoggerC::logf(function, "pkcs11", __LINE__, MW_LOG_ERROR, "Exception caught: %s", e.what());
        } catch (...) {
        }
    } catch (...) {
        try {
            MW_LoggerC::log(function, "pkcs11", __LINE__, MW_LOG_ERROR, "Unknown exception caught");
        } catch (...) {
        }
    }
    return CKR_GENERAL_ERROR;
}

}  // namespace mwp11
