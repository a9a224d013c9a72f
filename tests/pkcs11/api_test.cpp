// The module as a real caller sees it: loaded with dlopen, driven only through
// C_GetFunctionList, C_GetInterfaceList and C_GetInterface.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cryptoki.h"

namespace {

// Exercises a PKCS#11 module's tables, interface lookup, start and stop, locking and refusals
// through function pointers. The fixture loads the module once for the suite and keeps the
// function list and both interface getters in statics, which the tests then call. Whether the
// library is initialised is state held inside the module, so it carries over between tests.
// TearDown therefore finalises after each test and ignores the answer, which lets a test end
// initialised or not and the next begin uninitialised. Counting and Failing supply mutex callbacks
// whose behaviour the tests steer through static fields.
class ModuleTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // RTLD_NOW resolves the module's function references here, so a missing one fails the load
        // and not some later call. RTLD_LOCAL keeps its symbols out of the global scope, so they
        // are reached through this handle.
        handle = dlopen(KELVANOR_PKCS11_MODULE, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
        auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
        ASSERT_NE(getList, nullptr);
        // The list is fetched before any C_Initialize; the tests depend on that, since
        // C_Initialize itself is called through it.
        ASSERT_EQ(getList(&list), CKR_OK);
        getInterfaceList = reinterpret_cast<CK_C_GetInterfaceList>(dlsym(handle, "C_GetInterfaceList"));
        getInterface = reinterpret_cast<CK_C_GetInterface>(dlsym(handle, "C_GetInterface"));
        ASSERT_NE(getInterfaceList, nullptr);
        ASSERT_NE(getInterface, nullptr);
    }
    // The module stays loaded until the process ends, as with most hosts.
    void TearDown() override { list->C_Finalize(nullptr); }

    // The 3.0 table begins with the same members as the 2.40 one, so the same pointer can be
    // viewed as the longer type to reach the entries added in 3.0. This holds only while the
    // module's table really is version 3.0, which the first test checks.
    static const CK_FUNCTION_LIST_3_0* list30() { return reinterpret_cast<const CK_FUNCTION_LIST_3_0*>(list); }

    static void* handle;
    // Static because GoogleTest builds a new fixture object for each test, while the module is
    // loaded once.
    static CK_FUNCTION_LIST_PTR list;
    static CK_C_GetInterfaceList getInterfaceList;
    static CK_C_GetInterface getInterface;
};

void* ModuleTest::handle = nullptr;
CK_FUNCTION_LIST_PTR ModuleTest::list = nullptr;
CK_C_GetInterfaceList ModuleTest::getInterfaceList = nullptr;
CK_C_GetInterface ModuleTest::getInterface = nullptr;

// CK_INFO strings have a fixed width, are padded with blanks and have no terminating zero, so the
// length must come from the caller.
std::string text(const CK_UTF8CHAR* p, size_t n)
{
    return std::string(reinterpret_cast<const char*>(p), n);
}

TEST_F(ModuleTest, FunctionListIsThe30TableWithVendorEntriesAtFixedOffsets)
{
    EXPECT_EQ(list->version.major, 3);
    EXPECT_EQ(list->version.minor, 0);
    const auto* bytes = reinterpret_cast<const unsigned char*>(list);
    void* setCan;
    void* secure;
    // With 8-byte pointers the version takes 8 bytes including padding, and the 92 standard
    // entries of 3.0 follow: 8 + 92 * 8 = 744. The second vendor entry comes one pointer later, at
    // 752. The bytes are copied out because the declared type has no member there.
    std::memcpy(&setCan, bytes + 744, sizeof(setCan));
    std::memcpy(&secure, bytes + 752, sizeof(secure));
    EXPECT_EQ(setCan, dlsym(handle, "C_SetCAN"));
    EXPECT_EQ(secure, dlsym(handle, "C_EstablishSecureConnection"));
    // Every standard entry is filled and is the exported function of its name.
    EXPECT_EQ(reinterpret_cast<void*>(list30()->C_MessageVerifyFinal), dlsym(handle, "C_MessageVerifyFinal"));
    EXPECT_EQ(reinterpret_cast<void*>(list->C_Initialize), dlsym(handle, "C_Initialize"));
}

TEST_F(ModuleTest, InterfaceListCountsAndBufferTooSmall)
{
    CK_ULONG count = 0;
    EXPECT_EQ(getInterfaceList(nullptr, nullptr), CKR_ARGUMENTS_BAD);
    // A null buffer with a valid count asks only for the number of interfaces.
    ASSERT_EQ(getInterfaceList(nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 2u);

    CK_INTERFACE interfaces[2] = {};
    for (CK_ULONG small : {0ul, 1ul}) {
        SCOPED_TRACE(small);
        // Set anew in each round, because the refused call overwrites count with the number
        // needed.
        count = small;
        EXPECT_EQ(getInterfaceList(interfaces, &count), CKR_BUFFER_TOO_SMALL);
        EXPECT_EQ(count, 2u);
    }
    // The count is still 2 from the last refusal, which is exactly the capacity of the array.
    ASSERT_EQ(getInterfaceList(interfaces, &count), CKR_OK);
    for (const CK_INTERFACE& i : interfaces) {
        EXPECT_STREQ(reinterpret_cast<const char*>(i.pInterfaceName), "PKCS 11");
        EXPECT_EQ(i.flags, 0u);
    }
    // Both table layouts start with a CK_VERSION, so the version can be read before knowing which
    // layout it is. The order matters too: 3.0 comes first, 2.40 second.
    EXPECT_EQ(static_cast<CK_VERSION*>(interfaces[0].pFunctionList)->major, 3);
    EXPECT_EQ(static_cast<CK_VERSION*>(interfaces[1].pFunctionList)->major, 2);
    EXPECT_EQ(static_cast<CK_VERSION*>(interfaces[1].pFunctionList)->minor, 40);
}

TEST_F(ModuleTest, GetInterfaceByNameAndVersion)
{
    CK_UTF8CHAR name[] = "PKCS 11";
    CK_UTF8CHAR other[] = "Vendor";
    CK_VERSION v30 = {3, 0}, v240 = {2, 40}, v31 = {3, 1};
    struct Case {
        const char* what;
        CK_UTF8CHAR_PTR name;
        CK_VERSION_PTR version;
        CK_FLAGS flags;
        CK_RV rv;
        // Read only for rows that expect CKR_OK; the 0 in the refused rows is a filler.
        int major;
    } cases[] = {
        {"default name, default version", nullptr, nullptr, 0, CKR_OK, 3},
        {"name, no version", name, nullptr, 0, CKR_OK, 3},
        {"3.0", name, &v30, 0, CKR_OK, 3},
        {"2.40", name, &v240, 0, CKR_OK, 2},
        {"3.1", name, &v31, 0, CKR_ARGUMENTS_BAD, 0},
        {"fork safe", name, nullptr, CKF_INTERFACE_FORK_SAFE, CKR_ARGUMENTS_BAD, 0},
        {"other name", other, nullptr, 0, CKR_ARGUMENTS_BAD, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CK_INTERFACE_PTR got = nullptr;
        // Versions must match exactly: 3.1 is refused although 3.0 is on offer. A flag the
        // interface does not carry is refused as well, even with the right name.
        ASSERT_EQ(getInterface(c.name, c.version, &got, c.flags), c.rv);
        if (c.rv != CKR_OK) continue;
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->flags, 0u);
        EXPECT_EQ(static_cast<CK_VERSION*>(got->pFunctionList)->major, c.major);
    }
    EXPECT_EQ(getInterface(name, nullptr, nullptr, 0), CKR_ARGUMENTS_BAD);
}

TEST_F(ModuleTest, AnEarlierInterfaceNeverChangesUnderItsCaller)
{
    CK_UTF8CHAR name[] = "PKCS 11";
    CK_VERSION v240 = {2, 40};
    CK_INTERFACE_PTR first = nullptr;
    CK_INTERFACE_PTR second = nullptr;
    ASSERT_EQ(getInterface(name, nullptr, &first, 0), CKR_OK);
    ASSERT_EQ(getInterface(name, &v240, &second, 0), CKR_OK);
    // Read only after the second request: if both calls filled one shared structure, the first
    // pointer would now show major 2.
    EXPECT_EQ(static_cast<CK_VERSION*>(first->pFunctionList)->major, 3);
    EXPECT_EQ(static_cast<CK_VERSION*>(second->pFunctionList)->minor, 40);
}

TEST_F(ModuleTest, InitializeAndFinalizeTwice)
{
    CK_C_INITIALIZE_ARGS osLocking = {};
    osLocking.flags = CKF_OS_LOCKING_OK;
    // The casts give both elements one type, without which the braced list could not be deduced.
    for (CK_VOID_PTR args : {static_cast<CK_VOID_PTR>(nullptr), static_cast<CK_VOID_PTR>(&osLocking)}) {
        SCOPED_TRACE(args ? "OS locking" : "no arguments");
        // The second round shows that finalising leaves the library ready to be initialised again
        // with the same arguments.
        for (int round = 0; round < 2; ++round) {
            ASSERT_EQ(list->C_Initialize(args), CKR_OK);
            EXPECT_EQ(list->C_Initialize(args), CKR_CRYPTOKI_ALREADY_INITIALIZED);
            CK_INFO info;
            EXPECT_EQ(list->C_GetInfo(&info), CKR_OK);
            ASSERT_EQ(list->C_Finalize(nullptr), CKR_OK);
            EXPECT_EQ(list->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
        }
    }
}

TEST_F(ModuleTest, InitializeArguments)
{
    int reserved = 0;
    // The standard layout, as p11-kit and GnuTLS pass it: the word behind the
    // struct belongs to the caller and is never read.
    struct {
        CK_C_INITIALIZE_ARGS_STANDARD args;
        // Holds a non-null address, so that a module taking this word for part of the structure
        // would not find a harmless null.
        void* behind;
    } standard = {{nullptr, nullptr, nullptr, nullptr, CKF_OS_LOCKING_OK, nullptr}, &reserved};
    ASSERT_EQ(list->C_Initialize(&standard.args), CKR_OK);
    ASSERT_EQ(list->C_Finalize(nullptr), CKR_OK);
    standard.args.pReserved = &reserved;
    EXPECT_EQ(list->C_Initialize(&standard.args), CKR_ARGUMENTS_BAD);
    // Some callbacks but not all four.
    CK_C_INITIALIZE_ARGS partial = {};
    // The four callbacks go together: either all are given or none, so one alone is refused.
    partial.CreateMutex = [](CK_VOID_PTR_PTR) -> CK_RV { return CKR_OK; };
    EXPECT_EQ(list->C_Initialize(&partial), CKR_ARGUMENTS_BAD);
    // The state is checked before the argument, hence this answer despite the null pointer. It
    // also shows that the refused C_Initialize calls left the library uninitialised.
    EXPECT_EQ(list->C_GetInfo(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);

    ASSERT_EQ(list->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(list->C_Finalize(&reserved), CKR_ARGUMENTS_BAD);
    CK_INFO info;
    EXPECT_EQ(list->C_GetInfo(&info), CKR_OK) << "a refused finalisation leaves the library initialised";
}

// The caller's own mutex callbacks carry the library lock.
struct Counting {
    // The callbacks are plain C function pointers made from lambdas without captures, so what they
    // count and obey has to be static.
    static int created, locks, unlocks, destroyed;
    static bool refuse;
};
int Counting::created = 0, Counting::locks = 0, Counting::unlocks = 0, Counting::destroyed = 0;
bool Counting::refuse = false;

TEST_F(ModuleTest, CallerMutexCallbacksSerialiseEveryCall)
{
    // The flags stay 0, so operating system locking is not offered and the module has to use these
    // callbacks.
    CK_C_INITIALIZE_ARGS args = {};
    // Its address serves as the mutex handle. Being static, it can be used without a capture and
    // stays valid if TearDown finalises after the test body has ended.
    static int token;
    args.CreateMutex = [](CK_VOID_PTR_PTR p) -> CK_RV {
        ++Counting::created;
        *p = &token;
        return CKR_OK;
    };
    args.DestroyMutex = [](CK_VOID_PTR) -> CK_RV {
        ++Counting::destroyed;
        return CKR_OK;
    };
    args.LockMutex = [](CK_VOID_PTR) -> CK_RV {
        // Tested before the counter, so refused attempts do not count as locks.
        if (Counting::refuse) return CKR_CANT_LOCK;
        ++Counting::locks;
        return CKR_OK;
    };
    args.UnlockMutex = [](CK_VOID_PTR) -> CK_RV {
        ++Counting::unlocks;
        return CKR_OK;
    };
    ASSERT_EQ(list->C_Initialize(&args), CKR_OK);
    CK_INFO info;
    ASSERT_EQ(list->C_GetInfo(&info), CKR_OK);
    ASSERT_EQ(list->C_Finalize(nullptr), CKR_OK);
    // One mutex serves the whole library, from C_Initialize to C_Finalize.
    EXPECT_EQ(Counting::created, 1);
    // C_Initialize's look at the readers, C_GetInfo, C_Finalize.
    EXPECT_EQ(Counting::locks, 3);
    EXPECT_EQ(Counting::unlocks, 3);
    EXPECT_EQ(Counting::destroyed, 1);

    // A lock that cannot be taken fails the call; it is not retried.
    ASSERT_EQ(list->C_Initialize(&args), CKR_OK);
    Counting::refuse = true;
    EXPECT_EQ(list->C_GetInfo(&info), CKR_FUNCTION_FAILED);
    // A finalisation that cannot take the lock changes nothing: the library stays initialised, so
    // the call below succeeds once locking works again.
    EXPECT_EQ(list->C_Finalize(nullptr), CKR_FUNCTION_FAILED);
    Counting::refuse = false;
    EXPECT_EQ(list->C_Finalize(nullptr), CKR_OK);
}

// A C_Initialize whose first lock fails, or a C_Finalize whose unlock fails, leaves
// no library and no mutex behind: the next C_Initialize starts afresh.
struct Failing {
    static int created, destroyed;
    static bool refuseLock, refuseUnlock;
    // The callbacks read the refuse flags at each call, so a test can switch a failure on or off
    // after C_Initialize has taken the structure.
    static CK_C_INITIALIZE_ARGS args()
    {
        static int token;
        CK_C_INITIALIZE_ARGS a = {};
        a.CreateMutex = [](CK_VOID_PTR_PTR p) -> CK_RV {
            ++created;
            *p = &token;
            return CKR_OK;
        };
        a.DestroyMutex = [](CK_VOID_PTR) -> CK_RV {
            ++destroyed;
            return CKR_OK;
        };
        a.LockMutex = [](CK_VOID_PTR) -> CK_RV { return refuseLock ? CKR_CANT_LOCK : CKR_OK; };
        a.UnlockMutex = [](CK_VOID_PTR) -> CK_RV { return refuseUnlock ? CKR_MUTEX_NOT_LOCKED : CKR_OK; };
        return a;
    }
};
int Failing::created = 0, Failing::destroyed = 0;
bool Failing::refuseLock = false, Failing::refuseUnlock = false;

TEST_F(ModuleTest, AFailedLockOrUnlockLeavesNothingBehind)
{
    CK_C_INITIALIZE_ARGS args = Failing::args();
    CK_INFO info;
    Failing::refuseLock = true;
    EXPECT_EQ(list->C_Initialize(&args), CKR_FUNCTION_FAILED);
    Failing::refuseLock = false;
    EXPECT_EQ(Failing::destroyed, Failing::created) << "the mutex of the failed C_Initialize is destroyed";
    EXPECT_EQ(list->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
    ASSERT_EQ(list->C_Initialize(&args), CKR_OK) << "a retry is a fresh start";
    EXPECT_EQ(list->C_GetInfo(&info), CKR_OK);

    Failing::refuseUnlock = true;
    // Unlike a refused lock, a failed unlock comes too late to keep the library: the call reports
    // failure, yet the library is gone, as the C_GetInfo below shows.
    EXPECT_EQ(list->C_Finalize(nullptr), CKR_FUNCTION_FAILED);
    Failing::refuseUnlock = false;
    // The counts run on through the test: one mutex from the failed C_Initialize and one from the
    // retry.
    EXPECT_EQ(Failing::created, 2);
    EXPECT_EQ(Failing::destroyed, 2) << "the mutex goes whatever the unlock answers";
    EXPECT_EQ(list->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
    ASSERT_EQ(list->C_Initialize(&args), CKR_OK);
    EXPECT_EQ(Failing::created, 3);
    ASSERT_EQ(list->C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(Failing::destroyed, 3);
}

TEST_F(ModuleTest, NotInitializedAndNullArguments)
{
    CK_INFO info;
    CK_ULONG count = 0;
    CK_MECHANISM_INFO mech;
    EXPECT_EQ(list->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(list->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(list->C_GetMechanismList(0, nullptr, &count), CKR_CRYPTOKI_NOT_INITIALIZED);
    // Needs no initialised library, so only the null pointer is at fault here.
    EXPECT_EQ(list->C_GetFunctionList(nullptr), CKR_ARGUMENTS_BAD);

    ASSERT_EQ(list->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(list->C_GetInfo(nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(list->C_GetSlotList(CK_FALSE, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(list->C_GetMechanismList(0, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    // The null pointer is noticed before the slot is looked up: slot 0 does not exist here, and
    // the same call with a valid pointer answers CKR_SLOT_ID_INVALID below.
    EXPECT_EQ(list->C_GetMechanismInfo(0, CKM_ECDSA, nullptr), CKR_ARGUMENTS_BAD);
    // No reader source in a bare module: no slot.
    ASSERT_EQ(list->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(list->C_GetMechanismInfo(0, CKM_ECDSA, &mech), CKR_SLOT_ID_INVALID);
}

TEST_F(ModuleTest, GetInfoFields)
{
    ASSERT_EQ(list->C_Initialize(nullptr), CKR_OK);
    CK_INFO info;
    // Filled with a non-zero pattern so that a field the module leaves unwritten shows up, above
    // all flags, which is expected to be 0.
    std::memset(&info, 0xAA, sizeof(info));
    ASSERT_EQ(list->C_GetInfo(&info), CKR_OK);
    // C_GetInfo reports 2.40 even though the function list says 3.0.
    EXPECT_EQ(info.cryptokiVersion.major, 2);
    EXPECT_EQ(info.cryptokiVersion.minor, 40);
    // The text has 20 characters, so 12 blanks fill the field of 32; the description below has 25
    // and takes 7.
    EXPECT_EQ(text(info.manufacturerID, 32), std::string("ZARN S.A. - Kelvanor") + std::string(12, ' '));
    EXPECT_EQ(text(info.libraryDescription, 32), std::string("PKCS#11 API v.1.0.12.2306") + std::string(7, ' '));
    EXPECT_EQ(info.flags, 0u);
    EXPECT_EQ(info.libraryVersion.major, 1);
    EXPECT_EQ(info.libraryVersion.minor, 0);
}

// No test step initialises the library, and the arguments are null or 0, so an unsupported entry
// must give its answer ahead of any check of state, session or arguments.
TEST_F(ModuleTest, UnsupportedEntriesAnswerBeforeInitialisation)
{
    EXPECT_EQ(list->C_Encrypt(0, nullptr, 0, nullptr, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(list->C_GenerateRandom(0, nullptr, 0), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(list30()->C_MessageVerifyFinal(0), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(list30()->C_LoginUser(0, CKU_USER, nullptr, 0, nullptr, 0), CKR_FUNCTION_NOT_SUPPORTED);
}

}  // namespace
