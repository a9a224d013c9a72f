#pragma once
// Session controller of one reader and the card in it. The card controllers, the
// secure channel and the card data layer reach the card only through the
// operations below; each long result is 0 or a library code (Common/errors.h).

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CardController/cardcontroller.h"
#include "cardprofiles.h"

class MW_APDU;
class MW_Reader;

class MW_Controller {
public:
    enum read_mode {
        READ_MODE_CACHE = 1,  // in-memory cache, shared per-card cache, then the card
        READ_MODE_CARD = 2,   // in-memory cache, then the card
    };

    enum user_type {
        USER_PIN = 1,
        USER_PUK = 2,
        USER_ADMIN_PIN = 4,
    };

    MW_Controller();  // out of line: the card controller type is complete only there
    MW_Controller(const MW_Controller&) = delete;
    MW_Controller& operator=(const MW_Controller&) = delete;
    virtual ~MW_Controller();

    // ---- card file access ----
    // Selects the application or DF `aid`, then `fid` when given.
    virtual long select(const std::vector<uint8_t>& fid, unsigned long* fileSize,
                        const std::vector<uint8_t>& aid, bool selectApplication);

    // Reads `length` bytes of file `fid` under `aid` from `offset` (length 0: to the
    // end of the file). With a non-empty `tag` only the element starting with that
    // tag at `offset` is returned.
    virtual long read(std::vector<uint8_t>& out, const std::vector<uint8_t>& aid,
                      const std::vector<uint8_t>& fid, unsigned long offset, unsigned long length,
                      unsigned long* fileSize, bool selectApplication, bool selectFile,
                      read_mode mode, std::vector<uint8_t> tag);

    // Writes `data` into file `fid` under `aid` at `offset`.
    virtual long update(std::vector<uint8_t>& data, const std::vector<uint8_t>& aid,
                        const std::vector<uint8_t>& fid, unsigned long offset,
                        bool selectApplication, bool selectFile);

    virtual unsigned long getMaxApduSize(bool sending);

    // ---- reader connection ----
    // Opens the reader: takes its object from MW_Factory, binds it, connects the
    // card (up to 5 attempts, 500 ms apart) and picks the card controller for
    // `cardType` (which it updates when it probed); then loads the reader's
    // learned APDU size from the reader settings. 0 or a library code.
    long create(const std::string& readerName, CardProfile::card_type& cardType, bool sharedMode,
                void* outside);
    // The ATR of the card in the reader; 0 or a library code.
    virtual long getATRcard(std::vector<unsigned char>& atr);
    MW_Reader* getReader() const { return reader; }
    MW_CardController* getCardController() const { return cardController.get(); }

    // Sends one APDU through the reader and learns the reader's APDU size from
    // what went through: 0, or MW_LIB_ERROR_CARD_RESET (repeat the exchange), or
    // MW_LIB_ERROR_RESPONSE_INVALID / MW_LIB_ERROR_NO_READER.
    long sendApdu(MW_APDU& apdu);
    // Lowers the reader's APDU size after a failed transmission; 0 or -1100.
    long failedApduSize();
    long lockReader();
    long unlockReader();

protected:
    void loadApduSize();

    MW_Reader* reader = nullptr;  // owned by MW_Factory
    std::unique_ptr<MW_CardController> cardController;
    std::mutex readerMutex;
};
