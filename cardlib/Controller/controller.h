#pragma once
// Session controller of one reader and the card in it. It binds a reader object
// of the factory, connects the card, has the factory choose the card controller,
// holds the reader transaction, transmits APDUs (secure-messaging wrapping through
// the card controller, command chaining, GET RESPONSE, learned APDU sizes) and
// reads and writes card files through an in-memory and a shared per-card cache.
//
// The card controllers, the secure channel and the card data layer reach the card
// only through the operations below; each long result is 0 or a library code
// (Common/errors.h).
//
// Threads: callers serialise their use of one controller. `controllerMutex` is
// held only around reader lock/unlock calls, reader state reads with the
// re-creation of the card controller, the reader feature report and
// reader-performed PACE; never across an APDU exchange.
//
// The reader transaction is counted: lockReader() starts it (shared mode) and
// every lockReader() must be paired with one unlockReader(); only the outermost
// unlock ends it, so nothing of another process can come between two commands of
// one operation (MSE SET and PSO, or a verified PIN and its use). Operations
// hold it through MW_ReaderTransaction, and the mutex through a scoped guard, so
// an early return never leaves either held.
//
// Failures on the way: an answer that fails the secure channel's check, or a
// session found wiped, counts as a lost channel (-1701): nothing protected goes
// out in clear, and the retransmitting operations restore the channel once and
// repeat. A 61xx chain is fetched within bounds (-1915 past them). A shared-cache
// store, removal or clear that fails is reported by getSharedCacheStatus(),
// never as the result of the card operation (a copy of a file read, which the
// monitor's store takes queued, only when the store writes it at once).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "CardController/Card/card.h"
#include "CardController/Protocols/passwordtype.h"
#include "Data/bytes.h"
#include "cardprofiles.h"
#include "security_lib.h"
#include "settings.h"

namespace mwshared {
class PrepareAhead;
}

class MW_APDU;
class MW_CardController;
class MW_Container;
class MW_Controller;
class MW_Object;
class MW_Reader;

// The reader transaction of one operation as a scope: taken by the constructor
// (MW_Controller::lockReader), or adopted from a frame that took it; released by
// release() or, on any other path, by the destructor (unlockReader(0)).
class MW_ReaderTransaction {
public:
    explicit MW_ReaderTransaction(MW_Controller& controller);
    MW_ReaderTransaction(MW_Controller& controller, std::adopt_lock_t);
    // Taken with MW_Controller::lockReaderDeferred.
    struct deferred_t {};
    static constexpr deferred_t deferred{};
    MW_ReaderTransaction(MW_Controller& controller, deferred_t);
    MW_ReaderTransaction(const MW_ReaderTransaction&) = delete;
    MW_ReaderTransaction& operator=(const MW_ReaderTransaction&) = delete;
    ~MW_ReaderTransaction();

    // The code of the lock: 0 when it was taken.
    long status() const { return lockResult; }
    // Ends the transaction now: unlockReader's code, 0 when nothing is held.
    long release();
    // Hands the held transaction on to the caller, who releases it.
    void keep() { held = false; }

private:
    MW_Controller& controller;
    long lockResult = 0;
    bool held = false;
};

class MW_Controller {
public:
    using bytes = std::vector<uint8_t>;
    using container_ptr = std::shared_ptr<MW_Container>;

    enum read_mode {
        READ_MODE_CACHE = 1,  // in-memory cache, shared per-card cache, then the card
        READ_MODE_CARD = 2,   // in-memory cache, then the card (one TLV object, readEx)
    };

    enum user_type {
        USER_PIN = 1,
        USER_PUK = 2,
        USER_ADMIN_PIN = 4,
    };

    enum secure_state {
        SECURE_STATE_PASSWORD = 0x1,     // channel opened with a password
        SECURE_STATE_NO_PASSWORD = 0x2,  // channel opened without a user password
        SECURE_STATE_CHIP_AUTH = 0x4,    // chip authentication done
    };

    enum reader_feature {
        READER_FEATURE_CARD_PRESENT = 0x02,
        READER_FEATURE_CARD_NOT_READ = 0x08,
        READER_FEATURE_NO_SECURE_PASSWORD = 0x10,
        READER_FEATURE_PINPAD = 0x20,
    };

    MW_Controller();
    MW_Controller(const MW_Controller&) = delete;
    MW_Controller& operator=(const MW_Controller&) = delete;
    virtual ~MW_Controller();

    // ---- reader connection and locking ----
    // Binds the reader, connects the card (5 attempts, 500 ms apart), lets the
    // factory choose the card controller and loads the reader's learned APDU size.
    // `cardType` receives the type of the controller chosen. 0 (also without a card), -2002 for a card no controller
    // accepts, -2200 when already bound, -1901 for an unknown reader, or a reader code.
    long create(const std::string& readerName, CardProfile::card_type& cardType, bool sharedMode, void* param);
    long setReaderParam(void* param);
    long reconnectReader();
    void disableCache();
    void disableConstantObjectsCache();
    long tryEnableCache();
    void allowInputPasswordFromPinPad(bool allow);
    bool lockController();
    long lockReader();
    // The outermost hold of an operation that may need one command only: it is taken
    // like lockReader (other controllers of the process wait), but the reader's
    // transaction begins only before the first command that is not sent alone
    // (sendNextAlone). Nested in a held transaction it is lockReader.
    long lockReaderDeferred();
    // The next command of a deferred hold goes out without the reader transaction
    // when it is one exchange (with its GET RESPONSE rounds): one transmission
    // reaches the card whole, and what another program did before it shows in the
    // card's answer. Every later command of the hold begins the transaction first.
    // No effect outside a deferred hold.
    void sendNextAlone();
    // keepLocked non-zero: leave the reader transaction open even when this is the
    // outermost unlock.
    long unlockReader(long keepLocked = 0);
    // Refreshes reader and card state: creates the card controller when a card
    // came, drops it (with the channel, the password and the containers) when the
    // card went (-2001), unbinds when the reader went (-1901).
    long state(bool checkChannel);
    long readerFeatures(int& features);
    bytes getATRcard();
    // The same into `atr`: 0, -1901 without reader, -2001 without card. The card
    // controllers recognise the card through it.
    virtual long getATRcard(std::vector<unsigned char>& atr);
    int getReaderMaxApduSize();
    int getCardControllerType();
    int getCardControllerCardChipType();
    bool isReaderWithPINPAD();

    // ---- transmission ----
    // 0 when the exchange took place, whatever the status word; apdu then holds
    // the plain response data and SW1 SW2.
    long sendApdu(MW_APDU& apdu, bool secure = true, bool chaining = true);
    // Data bytes one command may carry.
    virtual unsigned long getMaxApduSize(bool sending);
    long checkResponseSWApdu(MW_Card::operation operation, MW_APDU& apdu);
    // What a failure tells of the reader's APDU size.
    enum ApduSizeFailure {
        // It may have other causes (an operation whose card step failed twice with a
        // status word).
        APDU_SIZE_MAYBE,
        // The card answered that the length is wrong (67xx, 6F 00), or the answer came
        // malformed.
        APDU_SIZE_SHOWN,
    };
    // Lowers the reader's APDU size after a failed exchange: a size being tried falls
    // to the one the reader has carried and is fixed. A fixed size that fails again
    // is kept (APDU_SIZE_MAYBE: -1100) or, when the failure shows the size, learned
    // again from 200 once and then lowered to 200 and to 100. (An exchange that went
    // unanswered is judged where it failed: lowerUnansweredApduSize.) 0, or -1100 when
    // the size is kept or cannot go lower. Each change is stored in "readers.conf".
    long failedApduSize(ApduSizeFailure why = APDU_SIZE_MAYBE);
    // True while read() reads a whole file ahead of the range it was asked for (see
    // kReadAheadLimit): an answer refused then is no reason to lower the reader's size,
    // since the caller's range alone is read after it.
    bool readingAhead() const { return inReadAhead; }

    // ---- card file access ----
    // Selects the application or DF `aid`, then `fid` when given.
    virtual long select(const std::vector<uint8_t>& fid, unsigned long* fileSize, const std::vector<uint8_t>& aid,
                        bool selectApplication);

    // Reads `length` bytes of file `fid` under `aid` from `offset` (length 0: to the
    // end of the file). With a non-empty `tag` only the element starting with that
    // tag at `offset` is returned.
    virtual long read(std::vector<uint8_t>& out, const std::vector<uint8_t>& aid, const std::vector<uint8_t>& fid,
                      unsigned long offset, unsigned long length, unsigned long* fileSize, bool selectApplication,
                      bool selectFile, read_mode mode, std::vector<uint8_t> tag);

    // Writes `data` into file `fid` under `aid` at `offset`.
    virtual long update(std::vector<uint8_t>& data, const std::vector<uint8_t>& aid, const std::vector<uint8_t>& fid,
                        unsigned long offset, bool selectApplication, bool selectFile);

    long createFile(const bytes& aid, const bytes& fid, int size, container_ptr container, bool flag,
                    unsigned char option, bool selectAid, bool selectParent);
    long deleteFile(const bytes& aid, const bytes& fid, bool selectAid, bool selectFile);
    long getSerialNumber(bytes& out);

    // ---- secure connection ----
    void setSecureConnectionPassword(SecureVector<unsigned char> password, const DRIVER::TYPE_PASSWORD& type);
    long performSecureConnection(SecureVector<unsigned char> password, const DRIVER::TYPE_PASSWORD& type);
    long performSecureConnection();
    long restoreSecureConnection();
    // Opens the channel later, the first time a command needs it (through
    // restoreSecureConnection() with `restore`, performSecureConnection() without),
    // when the card is identified by its serial number and the card-state store holds
    // what the monitor read of it; otherwise opens it now. 0 when deferred, or the
    // result of the opening.
    long deferSecureConnection(bool restore);
    // A channel waits to be opened by the next command that needs it.
    bool secureConnectionDeferred() const { return deferredChannel != DEFERRED_NONE; }
    long destroySecureConnection();
    // The kept password and the card controller's channel secrets wiped; no card traffic.
    void forgetSecrets();
    long performChipAuthentication();
    long checkSecureConnection();
    bool isRequiredPasswordForSecureConnection();

    // ---- PIN operations (controller_pin.cpp) ----
    long verifyPassword(container_ptr& container, const bytes& pin, user_type user, bool statusOnly);
    long logoutPassword(container_ptr& container, user_type user);
    long changePassword(container_ptr& container, const bytes& oldPin, const bytes& newPin, bool puk = false);
    long unblockPassword(container_ptr& container, const bytes& puk, bool flag = false);
    long unblockPassword(container_ptr& container, const bytes& puk, const bytes& newPin, bool flag = false);
    // Tries left and activation of the listed containers: from the shared cache
    // where it knows them, else from the card (controller_containers.cpp). With
    // askCard, from the card alone (what it answers is published to the cache):
    // for a decision that must not rest on what another process saw earlier.
    long statusContainers(std::vector<container_ptr>& list, bool withPuk, bool askCard = false);

    // ---- state for the card controllers and tests ----
    MW_Reader* getReader() const { return reader; }
    MW_CardController* getCardController() const { return cardController.get(); }
    // Replaces the card controller (the old one is destroyed with its caches).
    void setCardController(std::unique_ptr<MW_CardController> controller);
    int getSecureState() const { return secureState; }
    bool isSharedMode() const { return sharedMode; }
    // Moves on whenever the card may have changed its selection or security
    // environment behind what its card controller remembers: a command other than
    // a successful VERIFY, PSO COMPUTE DIGITAL SIGNATURE, READ BINARY, GET DATA or
    // GET RESPONSE, a transmission or secure-messaging failure, a lost channel, a
    // reset or a reconnection. A card controller that remembers what it set keeps
    // the value it read after its own command and trusts the memory only while the
    // value is unchanged.
    uint64_t cardStateEpoch() const { return stateEpoch; }
    // A listing pass: while one is open, a PIN or PUK state (tries left, activation)
    // this process read from the card-state store is taken again from memory, not
    // asked for once more. The pass ends at the next command to the card (this
    // process's; another program's comes with a reset or a lost channel, which end
    // it too), a reconnection, a PIN operation of this process, the card going,
    // in a forked child, kPinStatePassLimit after it began, and when the next one
    // begins. beginPinStatePass drops what the last pass kept and gives the new
    // pass's number (never 0); pinStatePass gives the open pass's number, 0 when
    // none is open.
    uint64_t beginPinStatePass();
    uint64_t pinStatePass();
    void endPinStatePass();
    static constexpr std::chrono::seconds kPinStatePassLimit{5};
    // The reader carries extended-length APDUs (learnt or read from "readers.conf").
    bool readerCarriesExtended() const;
    // Nesting depth of the reader transaction (0: not held by this controller).
    int getLockDepth() const { return lockDepth; }
    // The card identity that names this card in the shared per-card cache: the
    // reader name, the ATR and the card's serial number when the card controller
    // knows it. Empty without reader.
    std::string getCacheId();
    // The shared-cache code (MW_CACHE_*) of a store, removal or clear that failed in
    // the last read, update or deletion, or when the card was dropped; 0 when the
    // cache took every change. Such a failure never changes the card operation's
    // result.
    int getSharedCacheStatus() const { return sharedCacheStatus; }
    std::vector<container_ptr>& getContainersList() { return containers; }

    int retransmitCount = 0;
    // Nesting of retransmitted() calls (an operation repeated inside a repeat).
    int retransmitDepth = 0;
    bool retransmitEnabled = true;
    bool cardReadByLibrary = false;
    // Set while getContainersFromCard reads: file reads go to the card.
    bool freshFileReads = false;
    // Without the shared cache, a range from the start of a file of at most this many
    // bytes is read with the rest of the file (a ZARN key file's three directories, 1536
    // bytes, in one READ BINARY once the reader's size is learnt). A bigger file gets its
    // range alone: reading ahead would cost answers nobody asked for, and READ BINARY
    // reaches no offset past 32767. The first such read that fails on a card is the last
    // one tried on it (readAheadFailed, until the card controller is replaced).
    static constexpr unsigned long kReadAheadLimit = 4096;
    // The longest file READ BINARY can read whole (its offsets end at 32767).
    static constexpr unsigned long kReadBinaryReach = 0x8000;

    // Pause before a selection the card rejected is tried again (milliseconds).
    int selectRetryDelayMs = 1500;

    // ==== containers, PIN operations, objects and signatures ====
    // (controller_containers.cpp, controller_pin.cpp, controller_objects.cpp)

    // The card's containers: read from the card once (again with `refresh`), then
    // handed out as copies of the kept list.
    long getContainers(std::vector<container_ptr>& out, bool refresh);
    // The containers and their certificates read from the card itself, for a user who
    // asked to see the card as it is now: neither this process's copies of the card's
    // files nor the shared cache's are taken, and what the card gives replaces both.
    long getContainersFromCard(std::vector<container_ptr>& out);
    long getContainer(unsigned long index, container_ptr& out, bool refresh);
    // The container whose own PIN is the given container's PUK; -2309 when none.
    long getParentContainer(const container_ptr& container, container_ptr& out);
    bool isLock(const container_ptr& container);
    bool isLogin(const container_ptr& container);
    bool isPUK(const container_ptr& container);
    bool isAdminPIN(const container_ptr& container);
    bool isEmptyPIN(const container_ptr& container);
    bool isKeyCertGen(const container_ptr& container);
    // Activated: the card controller's not-activated flag is clear.
    bool isActive(const container_ptr& container);
    long getTriesLeft(const container_ptr& container, bool puk);
    long readDataAllObjects(std::vector<container_ptr>& list, bool reread);
    long readDataObjects(container_ptr& container, std::vector<MW_Object*> objects, bool reread);

    long activeContainer(container_ptr& container, const bytes& newPin, const bytes& activationCode, bool puk);
    long initContainer(container_ptr& container, bytes label);
    long initPassword(container_ptr& container, const bytes& value);

    // Signs with a private key of the container: checks key and mechanism, shapes
    // the data (digest, DigestInfo, zero-padded block, EMSA-PSS block) and has the
    // card controller compute the signature, which must be well formed.
    long signatureData(container_ptr& container, MW_Object* key, bytes data, int keyType,
                       MW_Security::data_format format, MW_Security::padding_type padding, bytes& signature);
    // Software check with a public key of the container: 0 valid, 1 the signature
    // does not match, negative on errors. Callers test for 0.
    long verifySignature(container_ptr& container, MW_Object* key, bytes data, bytes signature, int keyType,
                         MW_Security::data_format format, MW_Security::padding_type padding);
    long decipherData(container_ptr& container, MW_Object* key, bytes data, bytes& out);
    // Cuts `data` to its first `size` bytes or puts zero bytes in front; always 0.
    static long unifyData(bytes& data, uint32_t size);
    long deleteObject(container_ptr& container, MW_Object* object, bool flag);
    long createObject(MW_Object* object, container_ptr container, MW_Object** created);
    long generateKeyPair(container_ptr container, MW_Object* privateTemplate, MW_Object* publicTemplate,
                         MW_Object** privateKey, MW_Object** publicKey);

protected:
    static bool isTransmissionFailure(long r);
    // A transmission failure with a retransmission left: retransmitted() repeats
    // the operation for this code.
    bool retransmitDue(long code) const;
    // The card checks, `step` under the reader transaction, then the
    // retransmission rule with `again` (the whole operation once more).
    long runWithRetransmit(const char* function, int line, const std::function<long()>& step,
                           const std::function<long()>& again);
    bool pinCacheOn();
    // Removes the shared tries and activation entries of the container's PIN.
    void forgetPinState(const container_ptr& target);
    // Publishes the PIN record's tries (and the activation PIN's while not
    // activated); `active` 1 / 0 sets the activation entry, -1 removes it.
    void publishPinState(const container_ptr& target, int active);
    // Reader lock, selection of the PIN's file, `step`, release. `asSelected`: a
    // verification or logout, which the card controller may send without the selection
    // where the card stands (MW_CardController::pinReachableAsSelected).
    template <typename Step>
    long pinCardStep(const char* function, int line, const container_ptr& target, Step&& step,
                     bool asSelected = false);
    long pinTarget(const char* function, int line, container_ptr& container, user_type user, container_ptr& target);
    long mapPinpadResult(int readerResult);
    // The PIN-pad entry: the reader's `entry` under the controller mutex, its code
    // mapped, and on success the card controller's `check` of the card's answer.
    long pinpadEntry(MW_APDU& apdu, const std::function<int()>& entry, const std::function<long()>& check,
                     bool logCode);
    // Both unblock forms on the PIN pad; `early` tells a refusal before the card.
    long pinpadUnblock(bool& early, const std::function<long()>& perform,
                       const std::function<long(MW_APDU&, bool&)>& command,
                       const std::function<int(MW_APDU&, bool)>& entry, const std::function<long(MW_APDU&)>& check,
                       const std::function<void(long)>& end, bool outFlag);
    // Fills `cardList` with the containers whose state the shared cache cannot give.
    void statusFromCache(std::vector<container_ptr>& list, std::vector<container_ptr>& cardList, bool pukTexts);
    // Asks the card the state of each container of `cardList`, one probe each, and
    // publishes every state the card answered; stops at a transmission failure.
    long probeStatus(std::vector<container_ptr>& cardList, const char* blockedText);
    // Two controllers of one process share the factory's reader object, and with it
    // one card transaction: the outermost lockReader claims the reader for this
    // controller (waiting while another one holds it), and the unlock that ends the
    // transaction gives it back (controller_claim.cpp).
    void claimReader();
    void releaseReader();
    bool readerClaimed = false;
    // ==== end of containers, PIN operations, objects and signatures ====

protected:
    void loadApduSize();
    // Writes the reader model's entry when the size rule has one to store (each write is a
    // whole-file rewrite with fsync, and every process learns the same size again from the
    // stored one): merged under the file's lock with what another process stored meanwhile, a
    // lesson (a size a failure taught, which the processes after this one must find) written
    // also while another program holds the lock (MW_Settings::Write::Lesson).
    void storeApduSize();
    // The reader carried an exchange (its command, the answer's first piece).
    void apduCarried(MW_APDU& apdu, MW_APDU& tx, bool wrapped);
    // The card accepted a command of `sent` bytes with `received` bytes of plain answer.
    void apduAccepted(long sent, size_t received);
    // What an exchange may take: the command as sent, or the answer it asks for (no more than
    // `answered` bytes of it) with its status word and, when `wrapped`, the secure-messaging
    // objects around it.
    static unsigned long long exchangeDemand(MW_APDU& apdu, MW_APDU& tx, bool wrapped,
                                             size_t answered = static_cast<size_t>(-1));
    // The exchange that failed last lowered the reader's size itself: the operation's
    // retransmission repeats it at the lower size without lowering it again.
    bool apduSizeLowered = false;
    // The last exchange failed without a status word (exchangeFailed judged what that
    // says of the size); cleared by every exchange the reader carries.
    bool failedUnanswered = false;
    // A PIN was verified, changed or unblocked on the card: while a miss is spent (a size in
    // doubt, or healed), no size the reader was not seen to carry is tried from then on (until
    // a reset).
    void pinReachedCard();
    // After an exchange of `demand` bytes that counts (MW_ApduLimit::counts) went unanswered
    // (no answer, a transmission error, a reset): the reader's limit, or a fault that passed.
    // The size falls for the rest of the process and is stored in doubt, or final the second
    // time (MW_ApduLimit::unanswered). 0, or -1100 when the size is not above that (the miss
    // is counted all the same).
    long lowerUnansweredApduSize(unsigned long long demand);
    // Connects the card and creates the card controller (caller holds the mutex).
    long connectCard(void* param);
    // Drops card controller, channel, password, containers and the card's shared
    // cache entries (caller holds the mutex).
    void dropCard();
    // Clears the shared-cache entries of every id this card was known by.
    void clearSharedCard();
    // After a failed reader call: the removal code when the card is gone or
    // another card now sits in the reader (the card controller is then dropped at
    // the next state()), else 0.
    long cardGoneCode(long readerCode, bool lockFailed);
    bool sameCardInReader();
    void unlockController();
    class MutexGuard;
    long lockReaderAs(bool deferred);
    // Begins the reader's transaction, taking back a reset found on the way (caller
    // holds the mutex); the reader's code.
    int beginReaderTransaction();
    // Ends the deferral of the hold: the reader's transaction begins now.
    long beginDeferredTransaction();
    // The library code for a reader transaction that could not begin.
    long transactionRefused(int readerCode);
    long mapReaderPaceResult(int r);
    long controllerLockFailed(MW_ReaderTransaction& transaction);
    bool pinpadCase();
    long sendSingle(MW_APDU& apdu, bool secure);
    long sendChained(MW_APDU& apdu, bool secure);
    // One command and its answer, with secure messaging, 6Cxx and 61xx (sendSingle
    // moves the card-state epoch around it).
    long exchangeSingle(MW_APDU& apdu, bool secure);
    // The library code for an exchange the reader failed (its code), lowering the
    // reader's size when the failure is one of an exchange the reader cannot carry.
    long exchangeFailed(int readerCode, MW_APDU& apdu, MW_APDU& tx, bool alone, bool wrapped);
    // Fetches the rest of an answer announced with 61xx, round by round, within a
    // bound on rounds and length (-1915 past it).
    long fetchPendingResponse(MW_APDU& tx, bool wrapped);
    // Opens the channel deferSecureConnection() left for later; the card controller's
    // selection is what it was before the opening.
    long openDeferredChannel();
    // The session of the open channel is gone: no protected command goes out until
    // the channel is restored (the retransmission rule does so).
    void channelLost();
    // The card was reset (by another client, or at a command): it forgot its selection
    // and its channel with it.
    void cardWasReset();
    // One step of the retransmission rule: 0 to repeat the operation, else the
    // code to give up with.
    long retransmit(long code, bool forSelect, const char* function, int line);
    // The retransmission rule around a card step that ended with `code`: when the
    // code calls for a retransmission and tries are left, retransmit(), then
    // `repeat` (the whole operation again) and the counter back to 0; otherwise
    // `code` as it is.
    long retransmitted(long code, bool forSelect, const char* function, int line, const std::function<long()>& repeat);
    // Checks of the card operations, then the reader lock; the operation adopts it
    // in an MW_ReaderTransaction, and endFrame releases it.
    long fileFrame(const char* function, int line, const bytes* fid);
    long endFrame(const char* function, int line, long result);
    long endFrame(const char* function, int line, long result, MW_ReaderTransaction& transaction);
    long channelFrame(const char* function, int line);
    // channelFrame, then the reader lock (logged under the caller on failure).
    long lockedChannelFrame(const char* function, int line);
    // channelFrame, then a container must be given.
    long containerFrame(const char* function, int line, const container_ptr& container);
    long readerLockFrame(const char* function, int line);
    long pinFrame(const char* function, int line, container_ptr& container, user_type user, container_ptr& target);
    long readLocked(std::vector<uint8_t>& out, const bytes& aid, const bytes& fid, unsigned long offset,
                    unsigned long length, unsigned long* fileSize, bool forceSelect, bool selectFile, read_mode mode,
                    const bytes& tag);
    // The names (application or DF) under which a later read may find a copy of the file
    // `fid` that was just written or deleted under `aid`: `aid`, and the empty name (a
    // read without an application while `aid` was the current one); for a file named
    // without its application, the application the card controller has selected, or,
    // when that is not known, every application this card's memory holds the file under.
    std::vector<bytes> namesOfFile(const bytes& aid, const bytes& fid);
    // Removes the file's in-memory copies under each of `names`.
    void forgetInMemory(const std::vector<bytes>& names, const bytes& fid);
    // Removes the file's shared-cache entries under each of `names`; a failure is
    // logged and kept in the shared-cache status. Returns result.
    long forgetShared(const std::vector<bytes>& names, const bytes& fid, long result);
    container_ptr containerFor(container_ptr& container, user_type user);
    void wipePassword();

    int secureState = 0;
    SecureVector<unsigned char> securePassword;
    DRIVER::TYPE_PASSWORD securePasswordType = DRIVER::PASSWORD_NONE;
    std::mutex controllerMutex;
    MW_Reader* reader = nullptr;  // owned by MW_Factory
    std::unique_ptr<MW_CardController> cardController;
    // The card-state store's channel being set up beside the last card connection; its
    // thread goes (joined) at the next connection, when the card is dropped and with the
    // controller, so the card's first commands do not wait for it.
    std::unique_ptr<mwshared::PrepareAhead> channelAhead;
    std::vector<container_ptr> containers;
    bool sharedMode = false;
    CardProfile::card_type cardType = CardProfile::CARD_DEFAULT;
    bool allowPinPadPassword = false;
    bool constantObjectsCache = true;
    bool inReadAhead = false;      // see readingAhead()
    bool readAheadFailed = false;  // a whole read ahead of a range failed on this card
    int lockDepth = 0;
    bool transactionDeferred = false;  // the hold's reader transaction has not begun yet
    bool nextAlone = false;            // see sendNextAlone()
    bool sendingAlone = false;         // inside the exchange of a command sent alone
    std::string cardIdentity;          // reader name and ATR of the connected card
    bool cardChanged = false;          // the card went or was swapped since it was connected
    bool channelWanted = false;        // a channel was opened on this card and not closed on purpose
    // The channel the next command that needs it opens (deferSecureConnection);
    // ended by any opening or closing of the channel and by the card going.
    enum deferred_channel { DEFERRED_NONE, DEFERRED_PERFORM, DEFERRED_RESTORE };
    deferred_channel deferredChannel = DEFERRED_NONE;
    int channelSetupDepth = 0;  // inside an open or restore of the channel
    bool resendingWithLe = false;
    bool fetchingResponse = false;         // inside the GET RESPONSE rounds of one answer
    std::set<std::string> sharedCacheIds;  // ids handed out for the card in the reader
    struct cache_id {
        std::string identity;
        bytes serial;
        std::string id;
    };
    cache_id lastCacheId;  // the last id made for an identified card (getCacheId)
    int sharedCacheStatus = 0;
    unsigned char lastSW1 = 0, lastSW2 = 0;  // status word of the last exchange
    uint64_t stateEpoch = 0;                 // see cardStateEpoch()
    uint64_t cardCommands = 0;               // commands handed to the reader
    // The PIN states of the open listing pass (see beginPinStatePass), by reference.
    struct kept_pin_states {
        uint64_t pass = 0;  // 0: no pass open
        uint64_t epoch = 0, commands = 0;
        long pid = 0;
        std::chrono::steady_clock::time_point since;
        std::string rid;
        std::map<unsigned char, unsigned long> tries;
        std::map<unsigned char, bool> active;
    } keptStates;
    uint64_t lastPinStatePass = 0;
    // The open pass for the card-state id `rid`, ended first when something ended it.
    bool pinStatesKept(const std::string& rid);
    // MW_Cache::getTriesLeft and getActiveStatus, answered by the open pass when it
    // holds the state, and kept in it when they are read.
    int keptTriesLeft(const std::string& rid, unsigned char ref, unsigned long& tries);
    int keptActiveStatus(const std::string& rid, unsigned char ref, bool& active);
    // Without the card-state store: the PIN and PUK states the card answered last, in
    // place of the store's copies for the calls of a listing (while a pass is open) and
    // while nothing else reached the card since (no command of this controller, the same
    // card-state epoch, card and process, at most kPinStatePassLimit after the first of
    // them), so a token's information after the listing's status pass does not ask the
    // card again. `pass` is 0 while none are kept; any PIN operation and the card's end
    // drop them.
    kept_pin_states answeredStates;
    bool answeredForOwnPass = false;  // a status pass takes its PUKs from what it just asked
    bool answeredStatesStand(const std::string& rid);
    void keepAnsweredPinState(const container_ptr& target);
    // MW_Cache::getTriesLeft and getActiveStatus, or without the store the states kept
    // in answeredStates.
    int storedTriesLeft(const std::string& rid, unsigned char ref, unsigned long& tries);
    int storedActiveStatus(const std::string& rid, unsigned char ref, bool& active);
    SecureVector<unsigned char> lastData;  // and its plain response data
};

// controllerMutex for a scope, with the lock trace lines; owns() is false when
// the mutex could not be taken.
class MW_Controller::MutexGuard {
public:
    explicit MutexGuard(MW_Controller& controller);
    ~MutexGuard();
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;
    bool owns() const { return lock.owns_lock(); }

private:
    std::unique_lock<std::mutex> lock;
};
