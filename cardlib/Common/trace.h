#pragma once
// One way to trace and return in the card library. Each source names itself
// once, with the layer its codes belong to, and then traces entries, results and
// failures through the macros below; a failing code is logged with its name
// (Common/errors.h) exactly once, where it is returned.
//
//     MW_TRACE_SOURCE("Controller/controller", MW_ErrorDomain::Library);
//
//     long MW_Controller::read(...)
//     {
//         MW_CALL(MW_LOG_CONTROLLER);
//         if (!reader) MW_FAIL(MW_LIB_ERROR_NO_READER, "No reader bound");
//         MW_TRY(MW_LOG_CONTROLLER, lockReader());
//         ...
//         MW_RETURN(MW_LOG_CONTROLLER, result);
//     }
//
// Lines:
//   MW_CALL      "called" (trace category)
//   MW_RETURN    "returning with: %i"; a non-zero code first gets an error line
//                "<NAME>: <text>"
//   MW_FAIL      an error line "<message> | <NAME>", then "returning with: %i"
//   MW_TRY       evaluates a code and returns it through MW_RETURN when non-zero
//   MW_INFO      a formatted line in the given category
//   MW_ERROR     a formatted error line
//
// Messages must never carry a PIN, CAN, key or session secret: log lengths,
// references, status words and codes.

#include <cstdarg>
#include <cstdint>

#include "Common/errors.h"
#include "logger.h"

namespace mwtrace {

struct Source {
    const char* name;
    MW_ErrorDomain domain;
};

void logResult(const char* function, const Source& source, int line, uint64_t category, long code);
void logFailure(const char* function, const Source& source, int line, long code, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 5, 6)))
#endif
    ;

template <typename T>
inline T returned(const char* function, const Source& source, int line, uint64_t category, T code)
{
    logResult(function, source, line, category, static_cast<long>(code));
    return code;
}

}  // namespace mwtrace

#define MW_TRACE_SOURCE(name, domain)                 \
    static constexpr ::mwtrace::Source mwTraceSource_ \
    {                                                 \
        (name), (domain)                              \
    }

#define MW_CALL(category) MW_LoggerC::call1(__func__, mwTraceSource_.name, __LINE__, (category))

#define MW_RETURN(category, code) return ::mwtrace::returned(__func__, mwTraceSource_, __LINE__, (category), (code))

#define MW_FAIL(code, ...)                                                                                      \
    do {                                                                                                        \
        const auto mw_fail_rc_ = (code);                                                                        \
        ::mwtrace::logFailure(__func__, mwTraceSource_, __LINE__, static_cast<long>(mw_fail_rc_), __VA_ARGS__); \
        return mw_fail_rc_;                                                                                     \
    } while (0)

#define MW_TRY(category, expr)                                  \
    do {                                                        \
        const auto mw_try_rc_ = (expr);                         \
        if (mw_try_rc_ != 0) MW_RETURN((category), mw_try_rc_); \
    } while (0)

// The arguments are evaluated only when the line is written: a hex dump for a trace that
// is off costs nothing (no argument of an info line may have an effect of its own).
#define MW_INFO(category, ...)                                                                              \
    (MW_LoggerC::levelEnabled((category) | MW_LOG_INFO)                                                     \
         ? MW_LoggerC::logf(__func__, mwTraceSource_.name, __LINE__, (category) | MW_LOG_INFO, __VA_ARGS__) \
         : static_cast<void>(0))

#define MW_ERROR(...) MW_LoggerC::logf(__func__, mwTraceSource_.name, __LINE__, MW_LOG_ERROR | MW_LOG_INFO, __VA_ARGS__)
