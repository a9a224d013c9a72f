#pragma once
// Slots of the module: each PIN container of a card is one slot with its token,
// a reader without a usable card is one empty slot.
//
// A reader is seen only through ReaderAccess, so the slot logic runs the same over
// the card library's `Driver` and over a scripted token in the tests. One access
// object serves a reader and is shared by all of that reader's slots.
//
// Slot IDs: each reader gets a block of ten IDs (its `readerSlotBase`, a multiple
// of 10) when it is first seen, the first blocks going to the readers that hold a
// token; the k-th accepted container of its card is slot base + k, the empty slot
// is the base. C_Initialize builds the map from every reader there, so the same
// readers and cards give the same IDs in every run. A slot ID once listed stays
// in the map until C_Finalize: when its card or container goes, the slot stays
// without a token. A slot record belongs to one token in one insertion of its card,
// named by the card's serial number, the container's label and the reader's event
// count: a different card in the reader, or the same card taken out and put back,
// gets a new record, so it never inherits the sessions, login, kept PINs or handles
// of the record before it (those sessions are gone with the old record). A removal
// is seen by a rebuild, by the check of the reader that every call on a session
// makes (PKCS11::tokenStillThere), or by the card's answer.
//
// Slot events: what changes after C_Initialize. A rebuild marks `tokenChanged` on
// the records whose token came, went or changed its CAN or read state, and on a
// reader's empty slot when its card came or went or changed those states;
// checkTokenChanges hands these out one at a time, each slot under its own ID.
//
// Everything here runs under the library lock.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Common/errors.h"
#include "Data/Container/container.h"
#include "Data/encrypted_bytes.h"
#include "Operations/pkcs11_operation.h"
#include "cryptoki.h"

class Driver;

namespace MW_PKCS {

// Reader feature bits as the card library reports them.
constexpr int READER_FEATURE_CARD_PRESENT = 0x02;
constexpr int READER_FEATURE_CARD_NOT_READ = 0x08;
constexpr int READER_FEATURE_NO_SECURE_PASSWORD = 0x10;
constexpr int READER_FEATURE_PINPAD = 0x20;
// A card is in, read and not waiting for its CAN.
constexpr int READER_FEATURES_USABLE_MASK =
    READER_FEATURE_CARD_PRESENT | READER_FEATURE_CARD_NOT_READ | READER_FEATURE_NO_SECURE_PASSWORD;

constexpr CK_SLOT_ID SLOTS_PER_READER = 10;

// The container's PIN must be unblocked before use (set by some card models).
constexpr uint64_t CONTAINER_FLAG_UNBLOCK_REQUIRED = 0x80;

// What a slot needs of its reader. Codes are card-library codes (Common/errors.h).
class ReaderAccess {
public:
    virtual ~ReaderAccess() = default;
    virtual std::string readerName() const = 0;
    // 0 when reader and card are usable, MW_LIB_ERROR_NO_CARD without a card.
    virtual long state() = 0;
    virtual long readerFeatures(int& features) = 0;
    // The card's PIN containers in card order.
    virtual long containers(std::vector<std::shared_ptr<MW_Container>>& out, bool refresh) = 0;
    // The container's PIN is activated on this card.
    virtual bool isActive(const MW_Container& container) = 0;
    // The reader's count of card insertions and removals, asked afresh: 0 with the
    // count, MW_LIB_ERROR_NO_CARD without a card, MW_LIB_ERROR_NO_READER when the
    // reader went, MW_LIB_ERROR_NOT_SUPPORTED for a reader that keeps no count (its
    // card's presence and answers tell what they can).
    virtual long insertion(unsigned long& count)
    {
        (void)count;
        return MW_LIB_ERROR_NOT_SUPPORTED;
    }
    // True when the card connection is still the one through which the last count
    // (insertion) was read and that count was `insertion`, on a reader whose
    // connection fails for good once its card went or was reset: the next card
    // command then tells of a removal by failing. Not while the connection has failed
    // (connectionFailed): until a command is answered again every call asks the
    // reader, so the token's sessions end at a removal whatever calls come next, a
    // search alone included.
    virtual bool connectionStillOf(long insertion)
    {
        (void)insertion;
        return false;
    }
    // A call of the card connection failed at the reader and no command was answered
    // through it since, whatever code the operation that made it gave up with: the
    // card may be going, and the reader service tells so only at its next look at the
    // reader.
    virtual bool connectionFailed() { return false; }
    // The reader's card-library Driver, through which all card work of its slots
    // goes; null for a reader that has none (the scripted readers of the tests).
    virtual Driver* card() { return nullptr; }
};

// The readers of the machine and a way to open one.
class ReaderSource {
public:
    virtual ~ReaderSource() = default;
    virtual std::vector<std::string> readers() = 0;
    // Null when the reader cannot be opened.
    virtual std::shared_ptr<ReaderAccess> open(const std::string& readerName) = 0;
    // The readers' cards may be read side by side, each on a thread of its own: the
    // accesses of different readers share nothing that is not guarded.
    virtual bool readsAtOnce() const { return false; }
    // False when the last readers() saw no card the library knows in the reader (such a
    // reader is still opened and read, by the calling thread: its look answers at once);
    // true when it saw one or cannot tell.
    virtual bool mayHoldCard(const std::string& /*readerName*/) { return true; }
};

struct session_data {
    CK_SESSION_HANDLE handle = 0;
    // As given to C_OpenSession (CKF_SERIAL_SESSION always, CKF_RW_SESSION for a
    // read/write session).
    CK_FLAGS flags = 0;
    CK_SLOT_ID slotID = 0;
    // The caller's callback and pointer: kept, never used.
    CK_NOTIFY notify = nullptr;
    CK_VOID_PTR application = nullptr;
    // Running operations, at most one per type, in the order they were started.
    std::vector<std::shared_ptr<PKCS11_Operation>> operations;

    // Handles come from one process-wide counter starting at 1, never reset.
    static CK_SESSION_HANDLE nextHandle();
};

// Kinds of object records; each kind has its attribute class.
enum object_type : uint32_t {
    OBJECT_MECHANISM = 1,
    OBJECT_CERTIFICATE = 2,
    OBJECT_DATA = 3,
    OBJECT_DOMAIN_PARAMETERS = 4,
    OBJECT_HARDWARE_FEATURE = 5,
    OBJECT_KEY = 6,
    OBJECT_PROFILE = 7,
};

// One PKCS#11 object of a slot. `object` is what the record stands for (a card
// object owned by the card library, or the slot's profile id); never owned here.
struct object_data {
    uint32_t type = 0;
    void* object = nullptr;
    // 0 until the slot's object list gives it one.
    CK_OBJECT_HANDLE handle = 0;
    // Keeps the card object alive (and its address, the record's identity,
    // unique) while the record lives; empty for the profile record.
    std::shared_ptr<MW_Object> keep;

    // Handles come from one process-wide counter starting at 1, never reset.
    static CK_OBJECT_HANDLE nextHandle();
};

struct slot_data {
    std::shared_ptr<ReaderAccess> driver;
    std::vector<std::unique_ptr<session_data>> sessions;
    MW_EncryptedBytes cachedPin;
    // The normal user's PIN, masked, while the user is logged in: a card forgets the
    // PINs verified under its channel when another program opens a channel of its own,
    // and a signature gives the login back with it (PKCS11::restoreUserLogin).
    MW_EncryptedBytes userPin;
    CK_SLOT_ID readerSlotBase = 0;
    // Position of the slot's container in the reader's container list; -1 for a
    // slot without token.
    int containerIndex = -1;
    CK_ULONG sessionCount = 0;
    long loginState = -1;
    int readerFeatures = 0;
    // The token flags as the container last showed them (tokenFlagsOf): set when
    // the record is made or refreshed, and again by C_GetTokenInfo and the PIN
    // calls.
    CK_FLAGS tokenFlags = 0;
    bool tokenChanged = false;
    CK_PROFILE_ID profileId = CKP_PUBLIC_CERTIFICATES_TOKEN;
    // The token this record belongs to: the card's serial number and the
    // container's label, with the container itself while the token is present, in
    // one insertion of the card (the reader's event count then; -1 for a reader
    // that keeps none).
    bytes cardSerial;
    long insertion = -1;
    std::string containerLabel;
    std::shared_ptr<MW_Container> container;
    // The slot's objects with their handles.
    std::vector<std::shared_ptr<object_data>> objects;
    // Set while one call works on the container's objects after reading them from
    // the card (MW_PKCS::ContentsRead): their attributes come from memory.
    bool contentsRead = false;
    // The reader's listing pass (Driver::pinStatePass) in which C_GetTokenInfo last
    // showed this token: shown again in the same pass, it begins a new one, so that
    // each showing of a token asks the card-state store afresh at least once.
    uint64_t infoPass = 0;

    bool tokenPresent() const { return containerIndex >= 0 && container != nullptr; }
    // No token yet, with the card in the reader: it waits for its CAN or has not been
    // read. Its slot answers that the token is not present; the card is not removed.
    bool cardAwaitingToken() const
    {
        return !tokenPresent() && (readerFeatures & READER_FEATURE_CARD_PRESENT) &&
               (readerFeatures & (READER_FEATURE_NO_SECURE_PASSWORD | READER_FEATURE_CARD_NOT_READ));
    }
    // What a call that needs the token answers without one.
    CK_RV noTokenResult() const { return cardAwaitingToken() ? CKR_TOKEN_NOT_PRESENT : CKR_DEVICE_REMOVED; }
    // The reader's Driver, or null (no reader any more, or a scripted one).
    Driver* card() const { return driver ? driver->card() : nullptr; }
};

using SlotMap = std::map<CK_SLOT_ID, std::shared_ptr<slot_data>>;

// The token of the record went (its card was taken out, or another is in): its
// sessions, login and kept PINs end with it, and the slot shows no token until the
// reader is looked at again. The change is a slot event.
void tokenGone(slot_data& slot);

// Which containers are slots: every container but the PUK and administrator PIN
// containers, and a PUK container that is not activated yet.
bool isAcceptedContainer(ReaderAccess& access, const MW_Container& container);

// Brings the map up to date with the readers of the source: new readers get a
// block of IDs, present tokens get (or keep) their records, gone tokens leave
// their slots empty. readerBases remembers each reader's block until C_Finalize.
// A record that gives way to another loses its sessions, login and cached PIN at
// once, whoever still holds it.
//
// With `atOnce` (and a source whose readers may be read side by side) the readers that
// may hold a card are opened and read at the same time, a thread for each but the first,
// which the calling thread reads; every thread is joined before this returns, and the
// map is brought up to date on the calling thread alone, in reader order, as without.
// Each thread works inside the caller's look at the readers and a card-state store
// scope of its own. Where a thread cannot be started, its reader is read in turn.
void refreshSlotMap(ReaderSource& source, SlotMap& map, std::map<std::string, CK_SLOT_ID>& readerBases,
                    bool atOnce = false);
// The map of C_Initialize: every reader of the source gets its block (readers with a
// token first, then by name) and every ID listed from now on stays valid until
// C_Finalize. The tokens found are no slot events.
void buildSlotMap(ReaderSource& source, SlotMap& map, std::map<std::string, CK_SLOT_ID>& readerBases,
                  bool atOnce = false);

// The token flags the container's state gives (no card access): PIN initialised
// and login required when it has a PIN; for its PIN and its PUK the tries state,
// locked before final try before count low; write protection unless a mechanism
// can generate key pairs; the protected path on a PIN-pad reader.
CK_FLAGS tokenFlagsOf(const MW_Container& container, int readerFeatures);

// Fills a text field of the standard's records (blank-padded, no terminating NUL) with
// `text` followed by `suffix`: `text` is cut between two UTF-8 characters so that the
// whole suffix fits.
void blankPadded(CK_UTF8CHAR* field, size_t size, const std::string& text, const std::string& suffix = {});

// Rebuilds the map and hands out the next slot event: CKR_OK with the slot ID in
// `slot` (the event is consumed), or CKR_NO_EVENT.
CK_RV checkTokenChanges(ReaderSource& source, SlotMap& map, std::map<std::string, CK_SLOT_ID>& readerBases,
                        CK_SLOT_ID& slot, bool atOnce = false);

}  // namespace MW_PKCS
