#pragma once
// Test rig of the controller tests: a small ISO 7816-4 card written from the
// command formats (it shares nothing with the card library), and a reader that
// carries it, both scriptable. The reader is registered with the factory under a
// test driver kind, so controllers reach it the ordinary way (MW_Controller::create).

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Controller/sharedcache.h"
#include "Reader/reader.h"
#include "apdu.h"

namespace ctltest {

using bytes = std::vector<uint8_t>;

bytes hex(const std::string& text);
std::string toHex(const bytes& data);

// One card: EFs addressed by FID below the MF or below an application (DF by AID),
// PINs with retry counters, and the transport faults the tests script.
class MiniCard {
public:
    struct Pin {
        bytes value;
        int tries = 3;
        int maxTries = 3;
        uint8_t puk = 0;  // the PIN whose verification allows RESET RETRY COUNTER
        bool verified = false;
    };

    std::vector<uint8_t> atr = hex("3B 8F 80 01 80 4F 0C A0 00 00 03 06 03 00 01 00 00 00 00 6A");
    std::map<bytes, std::map<uint16_t, bytes>> apps;  // AID (empty: MF) -> FID -> content
    std::map<uint8_t, Pin> pins;

    // Transport behaviour.
    size_t maxCommand = 0;          // longer commands (as encoded) are answered 67 00; 0: no limit
    size_t maxResponse = 0;         // longer answers are refused with 67 00; 0: no limit
    bool chaining = true;           // false: chained pieces are answered 68 84
    bool t0 = false;                // answer data is announced with 61xx and fetched by GET RESPONSE
    size_t t0Piece = 0;             // with t0: at most this much per GET RESPONSE (61xx again), 0: all
    bool wrongLe = false;           // a short Le that differs from the data is answered 6Cxx
    bool endlessResponse = false;   // every GET RESPONSE answers one byte and 61 01 again
    std::deque<uint16_t> failNext;  // the next commands are answered with these bare SWs

    bytes respond(const bytes& command);
    void reset();

    // Selection state and history.
    std::vector<bytes> commands;  // every command as received
    bytes currentApp;
    int currentFile = -1;
    bytes chainBuffer;
    bytes pending;

private:
    bytes execute(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const bytes& data, long le);
    bytes finish(bytes data, uint16_t sw, long le);
};

// What the reader does with the next exchanges.
enum class Fault { None, Reset, Drop };

class CardReader : public MW_Reader {
public:
    // The card in the reader (null: empty reader). Not owned.
    MiniCard* card = nullptr;
    std::vector<uint8_t> name;
    bool pinpad = false;
    std::deque<Fault> faults;
    // A reader whose buffer holds `bytes`: a longer command or answer fails with
    // `code` (CARD_RESET: the card is reset and connected again), and with `cardLeaves`
    // the card goes too (a card that went mute, as pcscd then sees it).
    struct Overflow {
        size_t bytes = 0;  // 0: no limit
        int code = MW_READER_ERROR_TRANSMIT;
        bool cardLeaves = false;
    } overflow;
    int overflows = 0;
    // Card side of the stand-in secure channel (see fixture.h): while open, commands
    // must come wrapped (else 69 87) and answers go back wrapped.
    bool channelOpen = false;
    bool plainAnswerNext = false;   // the next answer comes back as a bare 90 00
    bool brokenAnswerNext = false;  // the next answer fails the check of the channel
    // The card is taken out right after it answers the next command of this INS (0:
    // never), within the transaction the command went in.
    uint8_t leaveAfterIns = 0;

    // Records.
    int locks = 0, unlocks = 0;
    std::vector<bool> lockedAtSend;
    std::vector<bytes> sent;

    // The card leaves / another one (or the same) comes; a connection made before
    // is dead from then on, as with PC/SC.
    void removeCard();
    void insertCard(MiniCard* c);

    int lock() override;
    int unlock() override;
    int sendAPDU(MW_APDU& apdu) override;
    int overflowed();
    int performSecureConnection(SecureVector<unsigned char>, int) override { return MW_READER_ERROR_NOT_SUPPORTED; }
    int restoreSecureConnection() override { return MW_READER_ERROR_NOT_SUPPORTED; }
    int destroySecureConnection() override { return MW_READER_ERROR_NOT_SUPPORTED; }
    int verifyPassword(MW_APDU&, const std::shared_ptr<MW_Container>&, unsigned long, unsigned long) override
    {
        return MW_READER_ERROR_NOT_SUPPORTED;
    }
    int changePassword(MW_APDU&, const std::shared_ptr<MW_Container>&, unsigned long, unsigned long, bool) override
    {
        return MW_READER_ERROR_NOT_SUPPORTED;
    }
    int unblockPassword(MW_APDU&, const std::shared_ptr<MW_Container>&, unsigned long, unsigned long, bool,
                        bool) override
    {
        return MW_READER_ERROR_NOT_SUPPORTED;
    }
    int state(int& flags, int) override;
    std::map<std::string, std::vector<unsigned char>> getReadersList(bool, bool) override;
    std::string getReaderName() override { return readerName; }
    int init(std::string n) override
    {
        readerName = n;
        return 0;
    }
    int initCard(MW_Controller* c, bool shared, void*) override;
    int reconnect() override;
    bool isPinpad() override { return pinpad; }
    bool isLocked() override { return locked; }
    int getCardATR(std::vector<unsigned char>& atr) override;

    std::string readerName;
    bool locked = false;
    bool sharedConnection = true;
    int generation = 0;     // presence changes so far
    int connectedGen = -1;  // generation of the current connection, -1: none
};

// A stand-in for the tray monitor's file store, switched on, with scriptable
// failures.
class MapStore : public mwshared::FileStore {
public:
    std::map<std::string, std::map<bytes, bytes>> entries;  // card id -> key -> value
    int failSet = 0, failRemove = 0, failClear = 0;         // codes to answer with; 0: work
    std::vector<std::string> cleared;                       // card ids, in order

    bool isDisable() override { return false; }
    int get(const std::string& rid, const SecureVector<unsigned char>& key,
            SecureVector<unsigned char>& value) override;
    int set(const std::string& rid, const SecureVector<unsigned char>& key,
            const SecureVector<unsigned char>& value) override;
    int remove(const std::string& rid, const SecureVector<unsigned char>& key) override;
    int clear(const std::string& rid) override;
    size_t count() const;  // entries under every card id
};

// Registers the test driver with the factory (once per process) and returns the
// reader object of `name`, freshly reset, with `card` in it.
CardReader* installReader(const std::string& name, MiniCard* card);

// Sets the reader's size as the reader model's entry `entry` would (as "readers.conf" holds
// it): the size rule is the one way to a size, in tests too.
void startSize(MW_Reader* reader, const std::string& entry);
// Fixes the reader's size at `size`, as a status word's lesson does ("K:K").
void fixSize(MW_Reader* reader, unsigned long long size);

// Points every per-user path at a fresh temporary folder with data and log
// directories, and switches the shared cache off. Returns the root.
std::string freshRoot();

}  // namespace ctltest
