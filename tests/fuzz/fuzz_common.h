#pragma once
// Shared set-up of the fuzz targets: paths inside a private folder, and every log
// line formatted and handed to a callback that drops it, so the log code is fuzzed too.
#include "logger.h"
#include "testkit.h"

inline void kelvanorFuzzDropLine(const char*, int) {}

inline void kelvanorFuzzSetUp()
{
    testkit::useFreshRoot("kelvanor-fuzz");
    MW_Logger::setExternalLogger(kelvanorFuzzDropLine);
    MW_Logger::reset(MW_LOG_OPT_DEBUG | MW_LOG_OPT_LEVEL | MW_LOG_OPT_FILE_NAME,
                     MW_LOG_DEFAULT_MASK | MW_LOG_DETAIL | MW_LOG_ASN1 | MW_LOG_APDU | MW_LOG_FILE_DUMP);
}

// The targets' libFuzzer initialisation; each target includes this header once.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kelvanorFuzzSetUp();
    return 0;
}
