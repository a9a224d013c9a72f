#pragma once
// The token-slot reader: reaches cards through the platform's smart-card slots
// (platform/ctk). One object per slot name; all objects share one list of slot
// records, refreshed from the slot manager when the reader list is asked for.
// The list is guarded by a mutex that is never held while waiting for the
// platform; every wait for a platform reply is bounded.

#include <chrono>
#include <memory>

#include "Reader/reader.h"

namespace kelvanor {
namespace ctk {
class Slot;
class SmartCard;
}  // namespace ctk
}  // namespace kelvanor

class MW_ReaderCTK : public MW_Reader {
public:
    // One slot as last seen.
    struct reader_data {
        std::shared_ptr<kelvanor::ctk::Slot> slot;
        std::shared_ptr<kelvanor::ctk::SmartCard> card;
        std::string slotName;
        int slotState = 0;
        bool locked = false;
        std::string name;
        std::vector<unsigned char> atr;
        unsigned long long cardState = 0;
    };

    MW_ReaderCTK();
    ~MW_ReaderCTK() override;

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

    int detectReaderChanges();
    void detectCardChanges();
    std::shared_ptr<reader_data> findReader(const std::string& name);
    static int convertError(int platformError);

    // Upper bounds of the waits for platform replies.
    static void setReplyTimeouts(std::chrono::milliseconds slotQuery, std::chrono::milliseconds session,
                                 std::chrono::milliseconds transmit);
    // Forgets every slot record (tests start from an empty list).
    static void clearSlotList();

private:
    // The bound reader's record and card object; -3 (logged) when either is missing.
    int boundCard(std::shared_ptr<reader_data>& record, std::shared_ptr<kelvanor::ctk::SmartCard>& card,
                  const char* function, const char* noCard);
    int sendAPDU_with_sema(const std::shared_ptr<kelvanor::ctk::SmartCard>& card,
                           const SecureVector<unsigned char>& command, SecureVector<unsigned char>& response);

    std::string readerName;
};
