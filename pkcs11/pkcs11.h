#pragma once
// The PKCS#11 module: one class of static members behind the exported C entry
// points (pkcs11_entries.cpp, generated). Each entry forwards to the member of
// its name behind a wall that answers CKR_GENERAL_ERROR for any exception.
//
// Call pattern of a working member: entry line "called"; the initialisation check
// (CKR_CRYPTOKI_NOT_INITIALIZED); argument checks, NULL pointers the standard
// needs answering CKR_ARGUMENTS_BAD before any work; the library lock (locked());
// the work; the result line "returning with: <name>" or "ERROR returned: ..."
// (MW_CK_RETURN).
//
// Threads: the module runs on its callers' threads. One library lock serialises
// the working members: the caller's mutex callbacks, or the module's own mutex
// (CKF_OS_LOCKING_OK, and also C_Initialize(NULL), so every call is serialised).
// The lock is never spun on: a lock that cannot be taken fails the call. The
// state flags are atomic. C_GetFunctionList, C_GetInterfaceList, C_GetInterface
// and the unsupported entries take no lock.
//
// Ownership: slot_map owns the slot records; a slot record owns its sessions, a
// session its operations (slot_map.h).
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Common/process.h"
#include "Data/Container/container.h"
#include "Operations/pkcs11_operation.h"
#include "cryptoki.h"
#include "slot_map.h"

class MW_Object;
class PKCS11_FindObjects;

class PKCS11 {
public:
#include "pkcs11_entries.inc"

    // ---- Library state ----
    enum state_flag : unsigned {
        FLAG_INITIALIZED = 0x1,
        FLAG_NO_OS_THREADS = 0x2,
        FLAG_FINALIZING = 0x4,
        FLAG_WAITING = 0x8,
    };
    static std::atomic<unsigned> _flags;
    // The process that initialised the library. A child forked from it finds the
    // library not initialised: the slots, Drivers and PC/SC connections are the
    // parent's until the child calls C_Initialize, which makes its own.
    static std::atomic<pid_t> ownerProcess;
    // Initialised (in this process) and not being finalised: what every working
    // call needs.
    static bool initialized()
    {
        return (_flags.load() & (FLAG_INITIALIZED | FLAG_FINALIZING)) == FLAG_INITIALIZED &&
               ownerProcess.load() == mwProcessId();
    }

    // ---- Library lock ----
    static CK_RV lock();
    static CK_RV unlock();
    // Calls inside the library (in locked(): waiting for the lock or holding it).
    // C_Finalize refuses new ones and waits until none is left before it takes the
    // library and its lock down, so no call ever waits on a lock that is gone.
    static std::atomic<unsigned> callsInside;
    // Runs work under the library lock; a lock or unlock failure is
    // CKR_FUNCTION_FAILED. A call that meets C_Finalize (at its start, or while it
    // waited for the lock) answers CKR_CRYPTOKI_NOT_INITIALIZED.
    template <typename Work>
    static CK_RV locked(Work&& work)
    {
        const CallInside inside;
        if (!inside.admitted()) return CKR_CRYPTOKI_NOT_INITIALIZED;
        if (lock() != CKR_OK) return CKR_FUNCTION_FAILED;
        if (_flags.load() & FLAG_FINALIZING) {
            unlock();
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        }
        CK_RV rv;
        try {
            rv = work();
        } catch (...) {
            unlock();
            throw;
        }
        if (unlock() != CKR_OK) return CKR_FUNCTION_FAILED;
        return rv;
    }
    // The module's own mutex operations (CKF_OS_LOCKING_OK).
    static CK_RV create_mutex(CK_VOID_PTR_PTR ppMutex);
    static CK_RV destroy_mutex(CK_VOID_PTR pMutex);
    static CK_RV lock_mutex(CK_VOID_PTR pMutex);
    static CK_RV unlock_mutex(CK_VOID_PTR pMutex);

    // ---- Return codes ----
    enum class code_map { PKCS, CAN };
    // The code's name, or "UNDEFINED ERROR: <decimal>".
    static std::string printResult_PKCS(CK_RV code, code_map map = code_map::PKCS);
    // Writes the result line of a member and hands the code back.
    static CK_RV logResult(const char* function, const char* source, int line, CK_RV code,
                           code_map map = code_map::PKCS);
    static CK_RV notSupported(const char* function);

    // Translation of card-library codes into CK_RV: the rows all PIN and
    // container operations share, and the further rows of the PIN operations.
    struct code_row {
        long library;
        CK_RV ck;
    };
    enum class code_table { CORE, PIN };
    static CK_RV translate(long libraryCode, code_table table = code_table::CORE, CK_RV wrongPin = CKR_PIN_INCORRECT);

    // ---- Mechanisms ----
    static std::vector<CK_MECHANISM_TYPE> convertMechanismToPkcsType(const MW_Container::mechanism_info& info);
    static std::set<CK_MECHANISM_TYPE> getSupportedMechanismConvertedToPkcs(
        const std::shared_ptr<MW_Container>& container);
    // The first record of the container that stands for type, with the flags it
    // gives that mechanism; CKR_MECHANISM_INVALID when none does.
    static CK_RV getSupportedMechanismInfo(const std::shared_ptr<MW_Container>& container, CK_MECHANISM_TYPE type,
                                           CK_MECHANISM_INFO& out);

    // ---- Session operations ----
    static CK_RV getOperation(MW_PKCS::session_data* session, PKCS11_Operation::operation_type type,
                              std::shared_ptr<PKCS11_Operation>& out);
    static CK_RV createOperation(MW_PKCS::session_data* session, const std::shared_ptr<PKCS11_Operation>& operation);
    static CK_RV deleteOperation(MW_PKCS::session_data* session, PKCS11_Operation::operation_type type);

    // ---- Slots ----
    static MW_PKCS::SlotMap slot_map;
    static std::map<std::string, CK_SLOT_ID> readerBases;
    static void refreshSlotMap();
    // The caller's C_Initialize said the library may start no threads of its own
    // (CKF_LIBRARY_CANT_CREATE_OS_THREADS): the readers' cards are then read one after
    // another, never side by side (MW_PKCS::refreshSlotMap).
    static std::atomic<bool> noOwnThreads;
    static std::shared_ptr<MW_PKCS::slot_data> getSlotData(CK_SLOT_ID id);
    // The slot shows a token (CKF_TOKEN_PRESENT, C_GetSlotList(TRUE)): it has one, or
    // it is the reader's first slot and the card in it waits for its CAN or to be read.
    static bool tokenShown(CK_SLOT_ID id, const MW_PKCS::slot_data& slot);
    // The readers the slots come from: the card library's readers, one Driver each
    // (installed by C_Initialize when none is set); tests may put a scripted
    // source here before C_Initialize.
    static void setReaderSource(std::shared_ptr<MW_PKCS::ReaderSource> source);
    // The next slot event of the readers (MW_PKCS::checkTokenChanges): CKR_OK with
    // the slot in *pSlot, CKR_NO_EVENT, CKR_ARGUMENTS_BAD for a NULL pSlot.
    static CK_RV checkTokenChanges(CK_SLOT_ID_PTR pSlot);
    // Threads inside C_WaitForSlotEvent; each C_Finalize counts one up, so a wait
    // that began before it ends whatever C_Initialize came after.
    static std::atomic<unsigned> slotEventWaiters;
    static std::atomic<unsigned long> finalizeCount;

    // ---- Tokens ----
    // The slot's container through its Driver: CKR_DEVICE_REMOVED when the card,
    // reader or container is gone, CKR_GENERAL_ERROR when there is no token.
    static CK_RV tokenContainer(const MW_PKCS::slot_data& slot, std::shared_ptr<MW_Container>& out);
    // The slot's tokenFlags again from its container's state (no card access).
    static void refreshTokenFlags(MW_PKCS::slot_data& slot);

    // ---- Sessions ----
    // The slot and session of a handle (slots in ascending ID, sessions in list
    // order, first match); both null when no session has it.
    static std::pair<std::shared_ptr<MW_PKCS::slot_data>, MW_PKCS::session_data*> getSlotAndSession(
        CK_SESSION_HANDLE handle);
    using session_pair = std::pair<std::shared_ptr<MW_PKCS::slot_data>, MW_PKCS::session_data*>;
    // The same for a call on the session's token: CKR_SESSION_HANDLE_INVALID for no
    // session, CKR_DEVICE_REMOVED when the token went (the session with it).
    static CK_RV sessionOf(CK_SESSION_HANDLE handle, session_pair& out);
    // The same for a call whose card command comes next and tells a card that went by
    // failing (a signature): while the reader's connection is the one through which
    // the token's insertion was counted, the reader is not asked first; a failed
    // command then goes through afterCardFailure.
    static CK_RV sessionBeforeCommand(CK_SESSION_HANDLE handle, session_pair& out);
    // The same for a call answered from the token's records alone (a search): the
    // reader is not asked while that connection is in use; a card that went meanwhile
    // is told by the next call that sends it a command or asks the reader.
    static CK_RV sessionOfRecords(CK_SESSION_HANDLE handle, session_pair& out)
    {
        return sessionBeforeCommand(handle, out);
    }
    // The slot's token is still the one of its record: the reader is asked afresh
    // (its event count, or for a reader that keeps none its card's presence). When
    // the card went, every token of it is retired (MW_PKCS::tokenGone) and the answer
    // is CKR_DEVICE_REMOVED; a slot without a token has nothing to lose (CKR_OK).
    static CK_RV tokenStillThere(MW_PKCS::slot_data& slot);
    // A card operation of the slot failed with `libraryCode`: CKR_DEVICE_REMOVED when
    // the card went (tokenStillThere), else `rv`. A failure that a broken exchange
    // explains, or any failure while the card connection has failed at the reader
    // (ReaderAccess::connectionFailed), gives the reader service a moment to see a card
    // that is being taken out, so a removal is CKR_DEVICE_REMOVED from the first call
    // that meets it.
    static CK_RV afterCardFailure(MW_PKCS::slot_data& slot, long libraryCode, CK_RV rv);
    // Destroys the session of the handle with its operations; CKR_GENERAL_ERROR
    // when there is none. Leaves sessionCount alone.
    static CK_RV deleteSession(CK_SESSION_HANDLE handle);
    // The card's user kind for a slot's loginState.
    static int driverUserOf(long loginState);
    // Logs the slot's container out on the card as `loginState` says and marks
    // the slot logged out, whatever the card answers.
    static void logoutSlot(MW_PKCS::slot_data& slot);
    // Verifies the logged-in user's kept PIN (userPin) on the card once more, for a
    // card that lost the login to another program's channel. False when no PIN is
    // kept or the card refuses it; a refusal also logs the slot out and drops the
    // PIN, so a PIN changed elsewhere costs the card one try at most.
    static bool restoreUserLogin(MW_PKCS::slot_data& slot);

    // ---- Objects ----
    // The slot's object record with the handle, or null.
    static std::shared_ptr<MW_PKCS::object_data> findObject(const MW_PKCS::slot_data& slot, CK_OBJECT_HANDLE handle);
    // Templates: an entry with a NULL value of nonzero length, or a length no
    // value can have, is refused (CKR_ARGUMENTS_BAD).
    static CK_RV checkTemplate(const CK_ATTRIBUTE* tmpl, CK_ULONG count);
    // One value per attribute type, the last entry of a type winning.
    using template_map = std::map<CK_ATTRIBUTE_TYPE, bytes>;
    static CK_RV createMapFromTemplate(const CK_ATTRIBUTE* tmpl, CK_ULONG count, template_map& out);
    static CK_RV setObjectAttributes(CK_ATTRIBUTE_PTR tmpl, CK_ULONG count, MW_Object* object);
    static CK_RV getObjectAttributes(const std::shared_ptr<MW_PKCS::slot_data>& slot, MW_PKCS::object_data* record,
                                     CK_ATTRIBUTE_PTR tmpl, CK_ULONG count);
    static bool isObjectInVector(const void* object, const std::vector<std::shared_ptr<MW_PKCS::object_data>>& list);
    // Appends every object of the slot that matches the template to the search.
    static CK_RV compareObjectAttributes(const std::shared_ptr<MW_PKCS::slot_data>& slot, PKCS11_FindObjects& search,
                                         CK_ATTRIBUTE_PTR tmpl, CK_ULONG count);
    // Gives each record the handle its object already has in the slot, or the
    // next handle, entering it into the slot's object list.
    static void addSlotDataObject(MW_PKCS::slot_data& slot,
                                  const std::vector<std::shared_ptr<MW_PKCS::object_data>>& records);
    // C_DestroyObject's work.
    static CK_RV deleteObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject);

    // ---- Function tables and interfaces ----
    static const CK_FUNCTION_LIST_VENDOR pkcs11_function_list;
    static const CK_FUNCTION_LIST_3_0_VENDOR pkcs11_function_list_3_0;
    // One record per version. Not const: a caller may write into the interface it was
    // given (OpenSC's pkcs11-spy puts its own function list into it), and a constant one
    // lives in read-only memory.
    static CK_INTERFACE interface_3_0;
    static CK_INTERFACE interface_2_40;

private:
    // Counts a call in for its whole run; it is admitted while the library is
    // initialised and not being finalised.
    class CallInside {
    public:
        CallInside()
        {
            ++callsInside;
            admitted_ = initialized();
        }
        ~CallInside() { --callsInside; }
        CallInside(const CallInside&) = delete;
        CallInside& operator=(const CallInside&) = delete;
        bool admitted() const { return admitted_; }

    private:
        bool admitted_ = false;
    };

    struct mutex_callbacks {
        CK_CREATEMUTEX CreateMutex;
        CK_DESTROYMUTEX DestroyMutex;
        CK_LOCKMUTEX LockMutex;
        CK_UNLOCKMUTEX UnlockMutex;
    };
    // C_Initialize in a child forked from an initialised process: the parent's
    // state is put aside, never destroyed (its Drivers' destructors would end the
    // parent's connections, and its lock may be held by a thread that is not here).
    static void leaveParentsLibrary();
    // The fork handlers (pthread_atfork), registered when the module is loaded
    // (pkcs11_general.cpp); their second half gives back the locks the fork waited for.
    static const int forkHandlers;
    static void releaseAfterFork(bool inChild);
    // Destroys the library mutex and forgets its callbacks.
    static void dropMutex();
    static std::unique_ptr<mutex_callbacks> mutex_op;
    static CK_VOID_PTR _pMutex;
    // Serialises C_Initialize and C_Finalize with each other. A fork waits for it,
    // so a child never finds it held by a thread it does not have.
    static std::mutex stateMutex;
    static std::shared_ptr<MW_PKCS::ReaderSource> readerSource;
};

// Result line and return, for the members of PKCS11 (each source declares its
// MW_TRACE_SOURCE).
#define MW_CK_RETURN(code) return PKCS11::logResult(__func__, mwTraceSource_.name, __LINE__, (code))
