#pragma once
// MW_VCardReader: an MW_Reader over a vcard::VirtualCard in the same process.
//
//   vcard::VirtualCard card("KELVANOR_TOVU");
//   MW_VCardReader::attach("Virtual Reader 00", &card);   // listed by MW_Factory from now on
//   MW_Controller controller;
//   CardProfile::card_type type = CardProfile::CARD_DEFAULT;
//   MW_Factory::getReadersList(false, true);
//   controller.create("Virtual Reader 00", type, true, nullptr);
//
// attach() registers a factory driver (kind MW_VCardReader::DRIVER_VCARD) the first
// time; detach() takes the card out of the list (the reader object stays, as for a
// real reader). Presence follows the card: card.remove() / insert() are seen by
// state() and by the next transmission; a card that resets itself at a command
// (or card.reset() through resetCard()) makes that transmission report
// MW_READER_ERROR_CARD_RESET and ends the open transaction, as a PC/SC reader
// does. state() reports any present card (also one that matches no profile), so
// the generic card controller can be reached.

#include <map>
#include <mutex>

#include "Reader/reader.h"
#include "vcard.h"

class MW_VCardReader : public MW_Reader {
public:
    static constexpr int DRIVER_VCARD = 0x100;

    // Puts `card` (not owned; it must outlive its use) in the reader `name`.
    static void attach(const std::string& name, vcard::VirtualCard* card);
    static void detach(const std::string& name);
    // Resets the card in `name`: the next transmission reports the reset.
    static void resetCard(const std::string& name);

    int lock() override;
    int unlock() override;
    int sendAPDU(MW_APDU& apdu) override;
    int performSecureConnection(SecureVector<unsigned char> secret, int passwordType) override;
    int restoreSecureConnection() override;
    int destroySecureConnection() override;
    int verifyPassword(MW_APDU& apdu, const std::shared_ptr<MW_Container>& container, unsigned long timeout,
                       unsigned long messages) override;
    int changePassword(MW_APDU& apdu, const std::shared_ptr<MW_Container>& container, unsigned long timeout,
                       unsigned long messages, bool newOnly) override;
    int unblockPassword(MW_APDU& apdu, const std::shared_ptr<MW_Container>& container, unsigned long timeout,
                        unsigned long messages, bool newOnly, bool withPuk) override;
    int state(int& flags, int unused) override;
    std::map<std::string, std::vector<unsigned char>> getReadersList(bool supportedOnly, bool all) override;
    std::string getReaderName() override;
    int init(std::string readerName) override;
    int initCard(MW_Controller* controller, bool sharedMode, void* outside) override;
    bool isPinpad() override;
    bool isLocked() override;
    int getCardATR(std::vector<unsigned char>& atr) override;

    // Number of APDUs this object sent.
    unsigned long sent() const { return sent_; }

private:
    vcard::VirtualCard* card();

    std::string name_;
    bool connected_ = false;
    bool locked_ = false;
    bool removed_ = false;
    unsigned long resetsSeen_ = 0;
    unsigned long sent_ = 0;
};
