/*
 * Writes the lines behind the trace macros: a return line for each result, preceded on failure by
 * one naming the code in the source's error domain.
 */
#include "Common/trace.h"

#include <cstdio>

namespace mwtrace {

void logResult(const char* function, const Source& source, int line, uint64_t category, long code)
{
    if (code != 0) {
        MW_LoggerC::logf(function, source.name, line, MW_LOG_ERROR | MW_LOG_INFO, "%s: %s",
                         mwErrorName(code, source.domain), mwErrorText(code, source.domain));
        // A failing return is logged as an error, whatever category the caller passed.
        category = MW_LOG_ERROR;
    }
    MW_LoggerC::ret1(function, source.name, line, category, static_cast<int>(code));
}

void logFailure(const char* function, const Source& source, int line, long code, const char* format, ...)
{
    if (MW_LoggerC::levelEnabled(MW_LOG_ERROR | MW_LOG_INFO)) {
        // Text past 511 characters is cut. It is then logged through %s, so percent signs in it
        // are not read as a format.
        char message[512];
        va_list args;
        va_start(args, format);
        std::vsnprintf(message, sizeof(message), format, args);
        va_end(args);
        MW_LoggerC::logf(function, source.name, line, MW_LOG_ERROR | MW_LOG_INFO, "%s | %s", message,
                         mwErrorName(code, source.domain));
    }
    MW_LoggerC::ret1(function, source.name, line, MW_LOG_ERROR, static_cast<int>(code));
}

}  // namespace mwtrace
