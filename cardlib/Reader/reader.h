#pragma once
// The reader interface: the one way the card library reaches a card. A reader
// object is bound to a reader name (init), connects to the card in it
// (initCard), opens and closes exclusive use (lock/unlock), exchanges APDUs and
// reports the ATR and presence. Two kinds exist: PC/SC (Reader/readerpcsc) and
// token slots (Reader/readerctk). Reader objects are owned by MW_Factory.
//
// Every int result is 0 or one of the MW_READER_ERROR_* codes below, which
// MW_Controller maps into library codes.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Data/bytes.h"

class MW_APDU;
class MW_Container;
class MW_Controller;

constexpr int MW_READER_SUCCESS = 0;
constexpr int MW_READER_ERROR_GENERAL = -1;
constexpr int MW_READER_ERROR_BEGIN_TRANSACTION = -2;
constexpr int MW_READER_ERROR_NOT_INITIALIZED = -3;
constexpr int MW_READER_ERROR_NOT_SUPPORTED = -4;
constexpr int MW_READER_ERROR_END_TRANSACTION = -5;
constexpr int MW_READER_ERROR_TRANSMIT = -6;
constexpr int MW_READER_ERROR_PASSWORD_TYPE = -7;
constexpr int MW_READER_ERROR_EMPTY_PASSWORD = -8;
constexpr int MW_READER_ERROR_UNKNOWN_DATA = -9;
constexpr int MW_READER_ERROR_PACE_STEP = -10;
constexpr int MW_READER_ERROR_CARD_REMOVED = -11;
constexpr int MW_READER_ERROR_NO_CARD = -12;
constexpr int MW_READER_ERROR_CANCELLED = -13;
constexpr int MW_READER_ERROR_TIMEOUT = -14;
constexpr int MW_READER_ERROR_EMPTY_NAME = -16;
constexpr int MW_READER_ERROR_NOT_IN_LIST = -17;
constexpr int MW_READER_ERROR_INVALID_ARGUMENT = -18;
constexpr int MW_READER_ERROR_DATA_TOO_LONG = -19;
constexpr int MW_READER_ERROR_STATUS_TIMEOUT = -21;
constexpr int MW_READER_ERROR_PIN_MISMATCH = -22;
constexpr int MW_READER_ERROR_PIN_LENGTH = -23;
constexpr int MW_READER_ERROR_CARD_RESET = -25;
constexpr int MW_READER_ERROR_PACE_DENIED = -27;

// Presence bits written by state(): exactly one is set.
constexpr int MW_READER_STATE_NO_CARD = 0x1;
constexpr int MW_READER_STATE_CARD = 0x2;

class MW_Reader {
public:
    // Learned APDU limits; loaded, changed and saved by MW_Controller, never by
    // the readers.
    unsigned long long maxApduSize = 200;
    bool extendedApdu = false;
    bool maxApduFixed = false;
    bool maxApduSaved = false;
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
};

// True when the ATR matches one of the card profiles.
bool MW_ReaderIsSupportedATR(const std::vector<unsigned char>& atr);
