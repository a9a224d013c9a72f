/*
 * Holds what the PKCS11 members share: the names and log lines of return codes, the translation of
 * card-library codes into CK_RV, and the library lock with the module's own mutex functions. A
 * member's result passes through logResult, which finds its name in a constant table, writes the
 * line and hands the code back unchanged. locked() calls lock() and unlock() around the work, and
 * these go through the callbacks in mutex_op to the mutex in _pMutex. The state defined here is
 * shared by all threads, so the flags and counters are atomic.
 */
#include <algorithm>
#include <iterator>
#include <mutex>
#include <new>
#include <string>
#include <system_error>

#include "Common/errors.h"
#include "Common/trace.h"
#include "pkcs11.h"

MW_TRACE_SOURCE("pkcs11_common", MW_ErrorDomain::Library);

namespace {

// One code and its printable name. The names are string literals, so a pointer to one stays valid
// while the module is loaded.
struct name_row {
    CK_RV code;
    const char* name;
};

// The # operator takes its argument unexpanded, so the row gets the text "CKR_OK" although CKR_OK
// is itself a macro for a number. Wrapping this in another macro that passes the code on would
// expand it first and put the number into the log.
#define MW_CKR_ROW(code) \
    {                    \
        code, #code      \
    }

// The standard's return codes (3.0), each under its own name.
constexpr name_row kPkcsNames[] = {
    MW_CKR_ROW(CKR_OK),
    MW_CKR_ROW(CKR_CANCEL),
    MW_CKR_ROW(CKR_HOST_MEMORY),
    MW_CKR_ROW(CKR_SLOT_ID_INVALID),
    MW_CKR_ROW(CKR_GENERAL_ERROR),
    MW_CKR_ROW(CKR_FUNCTION_FAILED),
    MW_CKR_ROW(CKR_ARGUMENTS_BAD),
    MW_CKR_ROW(CKR_NO_EVENT),
    MW_CKR_ROW(CKR_NEED_TO_CREATE_THREADS),
    MW_CKR_ROW(CKR_CANT_LOCK),
    MW_CKR_ROW(CKR_ATTRIBUTE_READ_ONLY),
    MW_CKR_ROW(CKR_ATTRIBUTE_SENSITIVE),
    MW_CKR_ROW(CKR_ATTRIBUTE_TYPE_INVALID),
    MW_CKR_ROW(CKR_ATTRIBUTE_VALUE_INVALID),
    MW_CKR_ROW(CKR_ACTION_PROHIBITED),
    MW_CKR_ROW(CKR_DATA_INVALID),
    MW_CKR_ROW(CKR_DATA_LEN_RANGE),
    MW_CKR_ROW(CKR_DEVICE_ERROR),
    MW_CKR_ROW(CKR_DEVICE_MEMORY),
    MW_CKR_ROW(CKR_DEVICE_REMOVED),
    MW_CKR_ROW(CKR_ENCRYPTED_DATA_INVALID),
    MW_CKR_ROW(CKR_ENCRYPTED_DATA_LEN_RANGE),
    MW_CKR_ROW(CKR_AEAD_DECRYPT_FAILED),
    MW_CKR_ROW(CKR_FUNCTION_CANCELED),
    MW_CKR_ROW(CKR_FUNCTION_NOT_PARALLEL),
    MW_CKR_ROW(CKR_FUNCTION_NOT_SUPPORTED),
    MW_CKR_ROW(CKR_KEY_HANDLE_INVALID),
    MW_CKR_ROW(CKR_KEY_SIZE_RANGE),
    MW_CKR_ROW(CKR_KEY_TYPE_INCONSISTENT),
    MW_CKR_ROW(CKR_KEY_NOT_NEEDED),
    MW_CKR_ROW(CKR_KEY_CHANGED),
    MW_CKR_ROW(CKR_KEY_NEEDED),
    MW_CKR_ROW(CKR_KEY_INDIGESTIBLE),
    MW_CKR_ROW(CKR_KEY_FUNCTION_NOT_PERMITTED),
    MW_CKR_ROW(CKR_KEY_NOT_WRAPPABLE),
    MW_CKR_ROW(CKR_KEY_UNEXTRACTABLE),
    MW_CKR_ROW(CKR_MECHANISM_INVALID),
    MW_CKR_ROW(CKR_MECHANISM_PARAM_INVALID),
    MW_CKR_ROW(CKR_OBJECT_HANDLE_INVALID),
    MW_CKR_ROW(CKR_OPERATION_ACTIVE),
    MW_CKR_ROW(CKR_OPERATION_NOT_INITIALIZED),
    MW_CKR_ROW(CKR_PIN_INCORRECT),
    MW_CKR_ROW(CKR_PIN_INVALID),
    MW_CKR_ROW(CKR_PIN_LEN_RANGE),
    MW_CKR_ROW(CKR_PIN_EXPIRED),
    MW_CKR_ROW(CKR_PIN_LOCKED),
    MW_CKR_ROW(CKR_SESSION_CLOSED),
    MW_CKR_ROW(CKR_SESSION_COUNT),
    MW_CKR_ROW(CKR_SESSION_HANDLE_INVALID),
    MW_CKR_ROW(CKR_SESSION_PARALLEL_NOT_SUPPORTED),
    MW_CKR_ROW(CKR_SESSION_READ_ONLY),
    MW_CKR_ROW(CKR_SESSION_EXISTS),
    MW_CKR_ROW(CKR_SESSION_READ_ONLY_EXISTS),
    MW_CKR_ROW(CKR_SESSION_READ_WRITE_SO_EXISTS),
    MW_CKR_ROW(CKR_SIGNATURE_INVALID),
    MW_CKR_ROW(CKR_SIGNATURE_LEN_RANGE),
    MW_CKR_ROW(CKR_TEMPLATE_INCOMPLETE),
    MW_CKR_ROW(CKR_TEMPLATE_INCONSISTENT),
    MW_CKR_ROW(CKR_TOKEN_NOT_PRESENT),
    MW_CKR_ROW(CKR_TOKEN_NOT_RECOGNIZED),
    MW_CKR_ROW(CKR_TOKEN_WRITE_PROTECTED),
    MW_CKR_ROW(CKR_UNWRAPPING_KEY_HANDLE_INVALID),
    MW_CKR_ROW(CKR_UNWRAPPING_KEY_SIZE_RANGE),
    MW_CKR_ROW(CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT),
    MW_CKR_ROW(CKR_USER_ALREADY_LOGGED_IN),
    MW_CKR_ROW(CKR_USER_NOT_LOGGED_IN),
    MW_CKR_ROW(CKR_USER_PIN_NOT_INITIALIZED),
    MW_CKR_ROW(CKR_USER_TYPE_INVALID),
    MW_CKR_ROW(CKR_USER_ANOTHER_ALREADY_LOGGED_IN),
    MW_CKR_ROW(CKR_USER_TOO_MANY_TYPES),
    MW_CKR_ROW(CKR_WRAPPED_KEY_INVALID),
    MW_CKR_ROW(CKR_WRAPPED_KEY_LEN_RANGE),
    MW_CKR_ROW(CKR_WRAPPING_KEY_HANDLE_INVALID),
    MW_CKR_ROW(CKR_WRAPPING_KEY_SIZE_RANGE),
    MW_CKR_ROW(CKR_WRAPPING_KEY_TYPE_INCONSISTENT),
    MW_CKR_ROW(CKR_RANDOM_SEED_NOT_SUPPORTED),
    MW_CKR_ROW(CKR_RANDOM_NO_RNG),
    MW_CKR_ROW(CKR_DOMAIN_PARAMS_INVALID),
    MW_CKR_ROW(CKR_CURVE_NOT_SUPPORTED),
    MW_CKR_ROW(CKR_BUFFER_TOO_SMALL),
    MW_CKR_ROW(CKR_SAVED_STATE_INVALID),
    MW_CKR_ROW(CKR_INFORMATION_SENSITIVE),
    MW_CKR_ROW(CKR_STATE_UNSAVEABLE),
    MW_CKR_ROW(CKR_CRYPTOKI_NOT_INITIALIZED),
    MW_CKR_ROW(CKR_CRYPTOKI_ALREADY_INITIALIZED),
    MW_CKR_ROW(CKR_MUTEX_BAD),
    MW_CKR_ROW(CKR_MUTEX_NOT_LOCKED),
    MW_CKR_ROW(CKR_NEW_PIN_MODE),
    MW_CKR_ROW(CKR_NEXT_OTP),
    MW_CKR_ROW(CKR_EXCEEDED_MAX_ITERATIONS),
    MW_CKR_ROW(CKR_FIPS_SELF_TEST_FAILED),
    MW_CKR_ROW(CKR_LIBRARY_LOAD_FAILED),
    MW_CKR_ROW(CKR_PIN_TOO_WEAK),
    MW_CKR_ROW(CKR_PUBLIC_KEY_INVALID),
    MW_CKR_ROW(CKR_FUNCTION_REJECTED),
    MW_CKR_ROW(CKR_TOKEN_RESOURCE_EXCEEDED),
    MW_CKR_ROW(CKR_VENDOR_DEFINED),
};

#undef MW_CKR_ROW

// Results of the secure-connection calls (vendor range).
constexpr name_row kCanNames[] = {
    {CKR_PACE_SUCCESS, "CKR_PACE_SUCCESS"},
    {CKR_PACE_INVALID_CAN, "CKR_PACE_INVALID_CAN"},
    {CKR_PACE_CARD_NOT_PRESENT, "CKR_PACE_CARD_NOT_PRESENT"},
    {CKR_PACE_CARD_REMOVED, "CKR_PACE_CARD_REMOVED"},
    {CKR_PACE_READER_ABSENT, "CKR_PACE_READER_ABSENT"},
    {CKR_PACE_READER_TIMEOUT, "CKR_PACE_READER_TIMEOUT"},
    {CKR_PACE_READER_REMOVED, "CKR_PACE_READER_REMOVED"},
    {CKR_PACE_OPERATION_CANCELED, "CKR_PACE_OPERATION_CANCELED"},
    {CKR_PACE_OTHER_ERROR, "CKR_PACE_OTHER_ERROR"},
    {CKR_FUNCTION_NOT_SUPPORTED, "CKR_FUNCTION_NOT_SUPPORTED"},
};

// Card-library codes of every PIN and container operation.
constexpr PKCS11::code_row kCoreRows[] = {
    {MW_LIB_SUCCESS, CKR_OK},
    {MW_LIB_ERROR_CONDITIONS_NOT_SATISFIED, CKR_USER_NOT_LOGGED_IN},
    {MW_LIB_ERROR_PIN_NOT_FOUND, CKR_GENERAL_ERROR},
    {MW_LIB_ERROR_NO_CONTAINER, CKR_DEVICE_REMOVED},
    {MW_LIB_ERROR_NO_CARD, CKR_DEVICE_REMOVED},
    {MW_LIB_ERROR_APDU_STATUS_NOT_SATISFIED, CKR_GENERAL_ERROR},
    {MW_LIB_ERROR_FILE_DEACTIVATED, CKR_GENERAL_ERROR},
    {MW_LIB_ERROR_FILE_NOT_FOUND, CKR_GENERAL_ERROR},
    {MW_LIB_ERROR_WRONG_FID_LENGTH, CKR_GENERAL_ERROR},
    {MW_LIB_ERROR_INVALID_PARAMETER, CKR_GENERAL_ERROR},
    {MW_LIB_ERROR_GENERAL, CKR_GENERAL_ERROR},
    {MW_LIB_ERROR_CARD_INCONSISTENT, CKR_DEVICE_ERROR},
};

// Further codes of the PIN operations; MW_LIB_ERROR_WRONG_PIN is the caller's choice.
constexpr PKCS11::code_row kPinRows[] = {
    {MW_LIB_ERROR_PINPAD_TIMEOUT, CKR_FUNCTION_CANCELED}, {MW_LIB_ERROR_PINPAD_CANCELLED, CKR_FUNCTION_CANCELED},
    {MW_LIB_ERROR_PIN_MISMATCH, CKR_ARGUMENTS_BAD},       {MW_LIB_ERROR_WRONG_PIN_LENGTH, CKR_PIN_LEN_RANGE},
    {MW_LIB_ERROR_PIN_BLOCKED, CKR_PIN_LOCKED},           {MW_LIB_ERROR_NO_READER, CKR_DEVICE_REMOVED},
};

// Takes the array by reference so that N is deduced and the end of the table is known. The scan is
// linear and the first matching row wins; a code without a row gives null, which callers must
// test. The result points into the constant table and is never freed.
template <size_t N>
const name_row* findName(const name_row (&rows)[N], CK_RV code)
{
    auto row = std::find_if(std::begin(rows), std::end(rows), [code](const name_row& r) { return r.code == code; });
    return row == std::end(rows) ? nullptr : row;
}

// The same search over translation rows, keyed by the card library's code.
template <size_t N>
const PKCS11::code_row* findRow(const PKCS11::code_row (&rows)[N], long code)
{
    auto row =
        std::find_if(std::begin(rows), std::end(rows), [code](const PKCS11::code_row& r) { return r.library == code; });
    return row == std::end(rows) ? nullptr : row;
}

}  // namespace

// ---- Static state ----

std::atomic<unsigned> PKCS11::_flags{0};
// Zero is no ordinary process's ID, so initialized() is false until a real owner is stored.
std::atomic<pid_t> PKCS11::ownerProcess{0};
std::atomic<bool> PKCS11::noOwnThreads{false};
// Goes up before a call tests initialized() and down when the call leaves, refused calls included,
// so it can be above zero for a moment even while the library is not initialised.
std::atomic<unsigned> PKCS11::callsInside{0};
// Null means that no locking is set up: lock() and unlock() then succeed without touching _pMutex.
std::unique_ptr<PKCS11::mutex_callbacks> PKCS11::mutex_op;
// Opaque to this code: it may come from the caller's callbacks or from create_mutex, so it may
// only be handed to the functions in mutex_op that belong to it.
CK_VOID_PTR PKCS11::_pMutex = nullptr;
// Separate from the library mutex because it has to outlive it: C_Finalize takes the library mutex
// down while holding off C_Initialize.
std::mutex PKCS11::stateMutex;

// ---- Return codes ----

std::string PKCS11::printResult_PKCS(CK_RV code, code_map map)
{
    // Only the chosen table is searched. With the CAN map, CKR_ARGUMENTS_BAD has no row and would
    // come out as "UNDEFINED ERROR: 7", which is why logResult picks the table before it calls
    // this.
    const name_row* row = map == code_map::CAN ? findName(kCanNames, code) : findName(kPkcsNames, code);
    if (row != nullptr) return row->name;
    return "UNDEFINED ERROR: " + std::to_string(code);
}

// Success depends on the map: CKR_PACE_SUCCESS is logged as a success for a CAN call, but under
// the standard map the same number is an error with no name of its own. CKR_OK counts as success
// under both.
CK_RV PKCS11::logResult(const char* function, const char* source, int line, CK_RV code, code_map map)
{
    const bool success = code == CKR_OK || (map == code_map::CAN && code == CKR_PACE_SUCCESS);
    // A vendor result of the CAN calls is named through the CAN table, the
    // standard ones of those calls through the standard table.
    const name_row* can = map == code_map::CAN ? findName(kCanNames, code) : nullptr;
    if (success) {
        // The name as it stands in its table: no text is made for a line that is off.
        const name_row* row = can != nullptr ? can : findName(kPkcsNames, code);
        if (row != nullptr) {
            MW_LoggerC::logf(function, source, line, MW_LOG_TRACE | MW_LOG_PKCS11 | MW_LOG_INFO, "returning with: %s",
                             row->name);
            return code;
        }
    }
    const std::string name = printResult_PKCS(code, can != nullptr ? code_map::CAN : code_map::PKCS);
    if (success) {
        MW_LoggerC::logf(function, source, line, MW_LOG_TRACE | MW_LOG_PKCS11 | MW_LOG_INFO, "returning with: %s",
                         name.c_str());
    } else {
        // Sixteen hexadecimal digits of a 64-bit value and the terminating zero.
        char hex[17];  // any CK_RV
        std::snprintf(hex, sizeof(hex), "%lX", code);
        MW_LoggerC::logf(function, source, line, MW_LOG_ERROR, "ERROR returned: %s | HEX: %.9s | DEC: %ld",
                         name.c_str(), hex, static_cast<long>(code));
    }
    // Handed back as it came, so MW_CK_RETURN can log and return in one statement.
    return code;
}

// The caller passes its own name, because __func__ here would log every unsupported entry as
// notSupported.
CK_RV PKCS11::notSupported(const char* function)
{
    MW_LoggerC::call1(function, "pkcs11_3_0", __LINE__, MW_LOG_PKCS11);
    return logResult(function, "pkcs11_3_0", __LINE__, CKR_FUNCTION_NOT_SUPPORTED);
}

// The core rows are tried first for both tables, and the PIN codes only when the caller asks for
// them. MW_LIB_ERROR_NO_READER, for example, becomes CKR_DEVICE_REMOVED with code_table::PIN but
// CKR_FUNCTION_FAILED with code_table::CORE. wrongPin has no effect under CORE.
CK_RV PKCS11::translate(long libraryCode, code_table table, CK_RV wrongPin)
{
    if (const code_row* row = findRow(kCoreRows, libraryCode)) return row->ck;
    if (table == code_table::PIN) {
        // Kept out of kPinRows because the answer varies by caller; a fixed row could not carry
        // the wrongPin argument.
        if (libraryCode == MW_LIB_ERROR_WRONG_PIN) return wrongPin;
        if (const code_row* row = findRow(kPinRows, libraryCode)) return row->ck;
    }
    // A code without a row still ends as a failure, so a new library code can never be taken for
    // success.
    return CKR_FUNCTION_FAILED;
}

// ---- Library lock ----

namespace {

// One call of the library mutex; a refusal is logged with the given text.
CK_RV mutexCall(CK_RV (*op)(CK_VOID_PTR), CK_VOID_PTR mutex, const char* refused)
{
    // The callback's own code is dropped: a CKR_CANT_LOCK from lock_mutex leaves here as
    // CKR_FUNCTION_FAILED, the code locked() answers for a lock failure anyway.
    if (op(mutex) == CKR_OK) return CKR_OK;
    MW_INFO(MW_LOG_PKCS11, "%s", refused);
    return CKR_FUNCTION_FAILED;
}

}  // namespace

// The lock exists from C_Initialize until C_Finalize has waited for every call
// inside; the calls that take it are counted in (locked()).
CK_RV PKCS11::lock()
{
    if (!(_flags.load() & FLAG_INITIALIZED)) return CKR_CRYPTOKI_NOT_INITIALIZED;
    // Blocks until the mutex is free. C_Finalize may have begun during that wait, so locked()
    // tests FLAG_FINALIZING again once this returns.
    return mutex_op ? mutexCall(mutex_op->LockMutex, _pMutex, "Cant lock mutex") : CKR_OK;
}

CK_RV PKCS11::unlock()
{
    // Needs the initialised flag still set, so the flag must not be cleared while a call holds the
    // lock, or that call's unlock would be refused and the mutex stay locked.
    if (!(_flags.load() & FLAG_INITIALIZED)) return CKR_CRYPTOKI_NOT_INITIALIZED;
    return mutex_op ? mutexCall(mutex_op->UnlockMutex, _pMutex, "Cant unlock mutex") : CKR_OK;
}

CK_RV PKCS11::create_mutex(CK_VOID_PTR_PTR ppMutex)
{
    if (ppMutex == nullptr) return CKR_ARGUMENTS_BAD;
    // The nothrow form turns a lack of memory into a return code, as a C-style callback has to
    // report it. The caller owns the mutex until destroy_mutex; on failure *ppMutex is left as it
    // was.
    auto* m = new (std::nothrow) std::mutex;
    if (m == nullptr) return CKR_HOST_MEMORY;
    *ppMutex = m;
    return CKR_OK;
}

CK_RV PKCS11::destroy_mutex(CK_VOID_PTR pMutex)
{
    if (pMutex == nullptr) return CKR_MUTEX_BAD;
    // The cast restores the type that create_mutex allocated, since deleting through a void
    // pointer is undefined. The mutex must be unlocked with no thread waiting on it.
    delete static_cast<std::mutex*>(pMutex);
    return CKR_OK;
}

CK_RV PKCS11::lock_mutex(CK_VOID_PTR pMutex)
{
    if (pMutex == nullptr) return CKR_MUTEX_BAD;
    try {
        // std::mutex is not recursive: work running inside locked() must not enter locked() again
        // on the same thread.
        static_cast<std::mutex*>(pMutex)->lock();
    } catch (const std::system_error& e) {
        // Never spun on: a lock that cannot be taken fails the call.
        MW_INFO(MW_LOG_PKCS11, "Catch lock error: %s", e.what());
        return CKR_CANT_LOCK;
    }
    return CKR_OK;
}

CK_RV PKCS11::unlock_mutex(CK_VOID_PTR pMutex)
{
    if (pMutex == nullptr) return CKR_MUTEX_BAD;
    // Must run on the thread that locked it, as std::mutex requires; locked() keeps to this by
    // doing both in one call.
    static_cast<std::mutex*>(pMutex)->unlock();
    return CKR_OK;
}
