#include <openssl/crypto.h>
#include <pthread.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "Common/trace.h"
#include "Protocols/smcrypto.h"
#include "Reader/reader.h"
#include "cache.h"
#include "commonstr.h"
#include "factory.h"
#include "kelvanor_version.h"
#include "pkcs11.h"
#include "reader_driver.h"

MW_TRACE_SOURCE("pkcs11_general", MW_ErrorDomain::Library);

namespace {

constexpr CK_VERSION kCryptokiVersion = {2, 40};
constexpr CK_VERSION kCryptokiVersion30 = {3, 0};
constexpr CK_VERSION kLibraryVersion = {1, 0};
constexpr const char kManufacturer[] = "ZARN S.A. - Kelvanor";
constexpr const char kDescriptionPrefix[] = "PKCS#11 API v.";
constexpr const char kDescriptionPrefixSdk[] = "SDK API v.";
constexpr const char kModuleVersion[] = KELVANOR_VERSION;  // the suite's version
constexpr const char kInterfaceName[] = "PKCS 11";

// The secure heap the card library's Driver sets up for the whole process; the
// module makes sure of it before the first masked PIN can be cached.
constexpr size_t kSecureHeapSize = 16384;

// How often C_Finalize looks whether the calls inside have ended.
constexpr auto kCallsInsidePoll = std::chrono::milliseconds(1);
constexpr int kSecureHeapMinBlock = 32;

void padded(CK_UTF8CHAR* field, size_t size, const std::string& text)
{
    std::memset(field, ' ', size);
    std::memcpy(field, text.data(), std::min(size, text.size()));
}

bool sameVersion(const CK_VERSION& a, const CK_VERSION& b)
{
    return a.major == b.major && a.minor == b.minor;
}

}  // namespace

CK_INTERFACE PKCS11::interface_3_0 = {reinterpret_cast<CK_CHAR*>(const_cast<char*>(kInterfaceName)),
                                      const_cast<CK_FUNCTION_LIST_3_0*>(&PKCS11::pkcs11_function_list_3_0.standard), 0};
CK_INTERFACE PKCS11::interface_2_40 = {reinterpret_cast<CK_CHAR*>(const_cast<char*>(kInterfaceName)),
                                       const_cast<CK_FUNCTION_LIST*>(&PKCS11::pkcs11_function_list.standard), 0};

namespace {

// What a child forked from an initialised process leaves alone (reachable, so never
// taken for a leak).
struct parents_library {
    MW_PKCS::SlotMap slots;
    std::map<std::string, CK_SLOT_ID> readerBases;
    void* callbacks = nullptr;
    CK_VOID_PTR mutex = nullptr;
};
std::vector<parents_library>* g_parentsLibraries = nullptr;

// A fork waits until no C_Initialize, C_Finalize or slot-event check holds the
// state lock, no call holds the library lock, and no thread holds the reader
// factory's locks; the child starts with all of them free. They are taken in the
// order the calls take them: state lock, library lock, factory, reader states.
bool g_forkHoldsLibraryLock = false;

}  // namespace

// Registered when the module is loaded, never by a call: a handler registered while another
// thread forks is left out of that fork, parent's and child's halves alike, and the call that
// registered it would go on to take the state lock that the child then starts with held. The
// card library's logger registers first (MW_Logger::registerForkHandlers), whatever order the
// initialisers of the module's parts run in: the prepare handlers run in the reverse order of
// registration, and a call that logs holds the module's locks while it waits for the logger's.
const int PKCS11::forkHandlers = [] {
    MW_Logger::registerForkHandlers();
    return pthread_atfork(
        [] {
            stateMutex.lock();
            g_forkHoldsLibraryLock = lock() == CKR_OK;
            MW_Factory::holdForFork();
        },
        [] { releaseAfterFork(false); }, [] { releaseAfterFork(true); });
}();

void PKCS11::leaveParentsLibrary()
{
    if (!g_parentsLibraries) g_parentsLibraries = new std::vector<parents_library>;
    parents_library parents;
    parents.slots.swap(slot_map);
    parents.readerBases.swap(readerBases);
    parents.callbacks = mutex_op.release();
    parents.mutex = _pMutex;
    g_parentsLibraries->push_back(std::move(parents));
    _pMutex = nullptr;
    callsInside.store(0);
    slotEventWaiters.store(0);
    _flags.store(0);
}

void PKCS11::releaseAfterFork(bool inChild)
{
    MW_Factory::releaseAfterFork(inChild);
    if (g_forkHoldsLibraryLock) unlock();
    g_forkHoldsLibraryLock = false;
    stateMutex.unlock();
}

CK_RV PKCS11::C_Initialize(CK_VOID_PTR pInitArgs)
{
    MW_CALL(MW_LOG_PKCS11);
    std::lock_guard<std::mutex> guard(stateMutex);
    if (_flags.load() & (FLAG_INITIALIZED | FLAG_FINALIZING)) {
        if (ownerProcess.load() == mwProcessId()) MW_CK_RETURN(CKR_CRYPTOKI_ALREADY_INITIALIZED);
        MW_INFO(MW_LOG_PKCS11, "Initialised in a process forked from an initialised one: a library of its own");
        leaveParentsLibrary();
    }

    unsigned flags = FLAG_INITIALIZED;
    // The module's own mutex unless the caller hands in a complete set of its own:
    // every call is serialised, C_Initialize(NULL) included.
    mutex_callbacks callbacks{&PKCS11::create_mutex, &PKCS11::destroy_mutex, &PKCS11::lock_mutex,
                              &PKCS11::unlock_mutex};
    if (pInitArgs == nullptr) {
        flags |= FLAG_NO_OS_THREADS;
    } else {
        const auto* args = static_cast<const CK_C_INITIALIZE_ARGS_STANDARD*>(pInitArgs);
        if (args->pReserved != nullptr) MW_CK_RETURN(CKR_ARGUMENTS_BAD);
        const int given = (args->CreateMutex != nullptr) + (args->DestroyMutex != nullptr) +
                          (args->LockMutex != nullptr) + (args->UnlockMutex != nullptr);
        if (given != 0 && given != 4) MW_CK_RETURN(CKR_ARGUMENTS_BAD);
        if (args->flags & CKF_LIBRARY_CANT_CREATE_OS_THREADS) flags |= FLAG_NO_OS_THREADS;
        if (!(args->flags & CKF_OS_LOCKING_OK) && given == 4)
            callbacks = {args->CreateMutex, args->DestroyMutex, args->LockMutex, args->UnlockMutex};
    }

    MW_Factory::addDriver(MW_Factory::DRIVER_PCSC);
    if (!readerSource) readerSource = std::make_shared<MW_PKCS::DriverReaderSource>();
    if (!CRYPTO_secure_malloc_initialized()) CRYPTO_secure_malloc_init(kSecureHeapSize, kSecureHeapMinBlock);

    CK_VOID_PTR mutex = nullptr;
    const CK_RV created = callbacks.CreateMutex(&mutex);
    if (created != CKR_OK) MW_CK_RETURN(created == CKR_HOST_MEMORY ? CKR_HOST_MEMORY : CKR_CANT_LOCK);
    mutex_op = std::make_unique<mutex_callbacks>(callbacks);
    _pMutex = mutex;

    ownerProcess.store(mwProcessId());
    noOwnThreads.store(pInitArgs != nullptr && (static_cast<const CK_C_INITIALIZE_ARGS_STANDARD*>(pInitArgs)->flags &
                                                CKF_LIBRARY_CANT_CREATE_OS_THREADS));
    _flags.store(flags);
    MW_SCCrypto::allowWorkAhead(!noOwnThreads.load());
    // One look at the readers: every slot ID is valid from now on, without a slot
    // list first. If it fails (the lock, or the look throws) the library is left
    // as it was before, so the caller can try again.
    const auto undo = [] {
        _flags.store(0);
        slot_map.clear();
        readerBases.clear();
        dropMutex();
    };
    CK_RV rv;
    try {
        rv = locked([] {
            MW_ReaderLook look;
            // The monitor's mark, the card's files and its PIN states come from the
            // card-state store in one exchange for the whole slot map.
            MW_Cache::ReadScope storeReads;
            if (readerSource) MW_PKCS::buildSlotMap(*readerSource, slot_map, readerBases, !noOwnThreads.load());
            return CKR_OK;
        });
    } catch (...) {
        undo();
        throw;
    }
    if (rv != CKR_OK) undo();
    MW_CK_RETURN(rv);
}

void PKCS11::dropMutex()
{
    if (!mutex_op) return;
    mutex_op->DestroyMutex(_pMutex);
    _pMutex = nullptr;
    mutex_op.reset();
}

CK_RV PKCS11::C_Finalize(CK_VOID_PTR pReserved)
{
    MW_CALL(MW_LOG_PKCS11);
    if (!initialized()) MW_CK_RETURN(CKR_CRYPTOKI_NOT_INITIALIZED);
    if (pReserved != nullptr) MW_CK_RETURN(CKR_ARGUMENTS_BAD);
    std::lock_guard<std::mutex> guard(stateMutex);
    if (!initialized()) MW_CK_RETURN(CKR_CRYPTOKI_NOT_INITIALIZED);

    // From here every new call is refused, and a slot-event wait polling in another
    // thread gives up; the calls inside end (or give up at the lock) first.
    _flags.store((_flags.load() & ~FLAG_WAITING) | FLAG_FINALIZING);
    ++finalizeCount;
    while (callsInside.load() != 0) std::this_thread::sleep_for(kCallsInsidePoll);
    if (lock() != CKR_OK) {
        _flags.fetch_and(~static_cast<unsigned>(FLAG_FINALIZING));
        MW_CK_RETURN(CKR_FUNCTION_FAILED);
    }
    _flags.fetch_and(~static_cast<unsigned>(FLAG_INITIALIZED));
    slot_map.clear();
    readerBases.clear();

    // The library is down whatever the unlock answers: the mutex goes with it, so
    // the next C_Initialize starts from nothing.
    const CK_RV unlocked = mutex_op ? mutex_op->UnlockMutex(_pMutex) : CKR_OK;
    dropMutex();
    _flags.store(0);
    MW_CK_RETURN(unlocked == CKR_OK ? CKR_OK : CKR_FUNCTION_FAILED);
}

CK_RV PKCS11::C_GetInfo(CK_INFO_PTR pInfo)
{
    MW_CALL(MW_LOG_PKCS11);
    if (!initialized()) MW_CK_RETURN(CKR_CRYPTOKI_NOT_INITIALIZED);
    if (pInfo == nullptr) MW_CK_RETURN(CKR_ARGUMENTS_BAD);
    MW_CK_RETURN(locked([&] {
        std::memset(pInfo, 0, sizeof(*pInfo));
        pInfo->cryptokiVersion = kCryptokiVersion;
        padded(pInfo->manufacturerID, sizeof(pInfo->manufacturerID), kManufacturer);
        pInfo->flags = 0;
        const std::string prefix = sdkMode() ? kDescriptionPrefixSdk : kDescriptionPrefix;
        padded(pInfo->libraryDescription, sizeof(pInfo->libraryDescription), prefix + kModuleVersion);
        pInfo->libraryVersion = kLibraryVersion;
        return CKR_OK;
    }));
}

CK_RV PKCS11::C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList)
{
    MW_CALL(MW_LOG_PKCS11);
    if (ppFunctionList == nullptr) MW_CK_RETURN(CKR_ARGUMENTS_BAD);
    // Always the 3.0 table: a 2.x caller reads the same leading entries.
    *ppFunctionList =
        reinterpret_cast<CK_FUNCTION_LIST_PTR>(const_cast<CK_FUNCTION_LIST_3_0*>(&pkcs11_function_list_3_0.standard));
    MW_CK_RETURN(CKR_OK);
}

CK_RV PKCS11::C_GetInterfaceList(CK_INTERFACE_PTR pInterfacesList, CK_ULONG_PTR pulCount)
{
    MW_CALL(MW_LOG_PKCS11);
    constexpr CK_ULONG kCount = 2;
    if (pulCount == nullptr) MW_CK_RETURN(CKR_ARGUMENTS_BAD);
    if (pInterfacesList == nullptr) {
        *pulCount = kCount;
        MW_CK_RETURN(CKR_OK);
    }
    if (*pulCount < kCount) {
        *pulCount = kCount;
        MW_CK_RETURN(CKR_BUFFER_TOO_SMALL);
    }
    pInterfacesList[0] = interface_3_0;
    pInterfacesList[1] = interface_2_40;
    *pulCount = kCount;
    MW_CK_RETURN(CKR_OK);
}

CK_RV PKCS11::C_GetInterface(CK_UTF8CHAR_PTR pInterfaceName, CK_VERSION_PTR pVersion, CK_INTERFACE_PTR_PTR ppInterface,
                             CK_FLAGS flags)
{
    MW_CALL(MW_LOG_PKCS11);
    if (flags & CKF_INTERFACE_FORK_SAFE) {
        MW_INFO(MW_LOG_INFO, "Fork Safe not supported");
        MW_CK_RETURN(CKR_ARGUMENTS_BAD);
    }
    // No name asks for the default interface.
    if (pInterfaceName != nullptr && std::strcmp(reinterpret_cast<const char*>(pInterfaceName), kInterfaceName) != 0) {
        MW_INFO(MW_LOG_INFO, "unsapported interface");
        MW_INFO(MW_LOG_INFO, "interface name %s", reinterpret_cast<const char*>(pInterfaceName));
        MW_CK_RETURN(CKR_ARGUMENTS_BAD);
    }
    if (ppInterface == nullptr) {
        MW_INFO(MW_LOG_INFO, "ppInterface is null");
        MW_CK_RETURN(CKR_ARGUMENTS_BAD);
    }
    const CK_INTERFACE* chosen = nullptr;
    if (pVersion == nullptr || sameVersion(*pVersion, kCryptokiVersion30)) {
        chosen = &interface_3_0;
    } else if (sameVersion(*pVersion, kCryptokiVersion)) {
        chosen = &interface_2_40;
    } else {
        MW_INFO(MW_LOG_PKCS11, "Wrong major and minor version request");
        MW_CK_RETURN(CKR_ARGUMENTS_BAD);
    }
    *ppInterface = const_cast<CK_INTERFACE*>(chosen);
    MW_CK_RETURN(CKR_OK);
}
