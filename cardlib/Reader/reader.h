#pragma once
// The reader interface: the one way the card library reaches a card. A reader
// object is bound to a reader name (init), connects to the card in it
// (initCard), opens and closes exclusive use (lock/unlock), exchanges APDUs and
// reports the ATR and presence. Two kinds exist: PC/SC (Reader/readerpcsc) and
// token slots (Reader/readerctk). Reader objects are owned by MW_Factory.
//
// Every int result is 0 or one of the MW_READER_ERROR_* codes below, which
// MW_Controller maps into library codes.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Data/bytes.h"
#include "Common/errors.h"
#include "Reader/apdulimit.h"

class MW_APDU;
class MW_Container;
class MW_Controller;

// Presence bits written by state(): exactly one is set.
constexpr int MW_READER_STATE_NO_CARD = 0x1;
constexpr int MW_READER_STATE_CARD = 0x2;

class MW_Reader {
public:
    // The reader's APDU size: MW_Controller starts it from the reader model's entry in
    // "readers.conf", reports its exchanges to it, asks it the size and stores what it
    // learns; the readers never touch it.
    MW_ApduLimit apduLimit;
    // The controller given to the last initCard (not owned).
    MW_Controller* controller = nullptr;

    MW_Reader() = default;
    MW_Reader(const MW_Reader&) = delete;
    MW_Reader& operator=(const MW_Reader&) = delete;
    virtual ~MW_Reader() = default;

    // Adopts an outside connection (PC/SC: pointer to a SCARDCONTEXT followed by
    // a SCARDHANDLE, native widths).
    virtual int setParam(void* param);
    // Reconnects with a card reset.
    virtual int reconnect();
    virtual int lock() = 0;
    virtual int unlock() = 0;
    virtual int sendAPDU(MW_APDU& apdu) = 0;
    virtual int performSecureConnection(SecureVector<unsigned char> secret, int passwordType) = 0;
    virtual int restoreSecureConnection() = 0;
    virtual int destroySecureConnection() = 0;
    virtual int verifyPassword(MW_APDU& apdu, const std::shared_ptr<MW_Container>& container, unsigned long timeout,
                               unsigned long messages) = 0;
    virtual int changePassword(MW_APDU& apdu, const std::shared_ptr<MW_Container>& container, unsigned long timeout,
                               unsigned long messages, bool newOnly) = 0;
    virtual int unblockPassword(MW_APDU& apdu, const std::shared_ptr<MW_Container>& container, unsigned long timeout,
                                unsigned long messages, bool newOnly, bool withPuk) = 0;
    // Sets the presence bits of `flags`; the second argument is not used.
    virtual int state(int& flags, int unused) = 0;
    // Refreshes and lists reader name -> ATR. With supportedOnly and not all,
    // only readers whose card matches a card profile.
    virtual std::map<std::string, std::vector<unsigned char>> getReadersList(bool supportedOnly, bool all) = 0;
    virtual std::string getReaderName() = 0;
    virtual int init(std::string readerName) = 0;
    virtual int initCard(MW_Controller* controller, bool sharedMode, void* outside) = 0;
    virtual bool isPinpad() = 0;
    virtual bool isLocked() = 0;
    virtual int getCardATR(std::vector<unsigned char>& atr) = 0;
    // The reader service's count of card events (insertions and removals) of this
    // reader, asked afresh and without waiting: 0 with the count,
    // MW_READER_ERROR_NO_CARD while no card is in, MW_READER_ERROR_NOT_IN_LIST for a
    // reader that went, MW_READER_ERROR_NOT_SUPPORTED for a reader that keeps none.
    // A card taken out and put back is another count.
    virtual int cardEvents(unsigned long& count);
    // Names the card connection in use: a new number for every connection made or
    // made again (a reconnection, a reset). While the number stays, the
    // reader service refuses every call of the connection once its card went or was
    // reset, so a command that goes through reached the card of that connection.
    // 0 for a reader that makes no such promise.
    virtual uint64_t connectionNumber() const { return 0; }
    // A call of the card connection failed at the reader (refused, or a command not
    // carried) and no command has been answered through it since: its card may be
    // going, before the reader service tells so (which until then takes the
    // connection's other calls, a transaction, as if the card were in). A command
    // answered, or a new connection, ends it.
    virtual bool connectionFailed() const { return false; }
};

// True when the ATR matches one of the card profiles.
bool MW_ReaderIsSupportedATR(const std::vector<unsigned char>& atr);

// One look at the readers, for a caller that asks many questions about them in one
// go (a listing of slots): while a look is open on a thread, the reader states that
// thread's first question asked of the reader service answer its later questions
// about presence, ATRs and event counts, so one listing asks the service once. A
// failed card exchange, a refused transaction, a failed connection or a reset on
// any reader ends what the look knows: the next question asks again. Looks nest;
// the outermost ends the look. A reader may let a look that begins a moment after
// another take what that one asked (the PC/SC reader: MW_ReaderPCSC::kLookReuse).
// Readers that know nothing of looks ask every time.
class MW_ReaderLook {
public:
    // Listed: the readers are listed again, so a reader plugged in since is seen (a list
    // of slots). Known: the look asks only about the readers listed before, whose
    // status query also tells of a reader that went (a question about one slot). The
    // outermost look decides; a process's first look lists them whatever it asks for.
    enum class Readers { Listed, Known };
    explicit MW_ReaderLook(Readers readers = Readers::Listed);
    ~MW_ReaderLook();
    MW_ReaderLook(const MW_ReaderLook&) = delete;
    MW_ReaderLook& operator=(const MW_ReaderLook&) = delete;

    // A look open on one thread, for threads that work for it (readers read side by
    // side): a look made from it on another thread takes its number and its kind, so what
    // one of them asked of the service answers the others too. Empty outside a look (a
    // look made from that is a new one).
    struct Shared {
        uint64_t look = 0;
        bool known = false;
    };
    static Shared shared();
    explicit MW_ReaderLook(const Shared& of);

    // The number of this thread's look, 0 outside any; a new one for each look.
    static uint64_t current();
    // The open look asks about the readers known already.
    static bool knownReadersOnly();
};
