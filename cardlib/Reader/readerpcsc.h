#pragma once
// The PC/SC reader. pcsc-lite ("libpcsclite.so.1") is loaded at run time, so a
// missing library or function makes the operations fail (-3, -4) instead of
// keeping the process from starting. All objects list and poll the readers through
// one PC/SC context and share one list of reader-state records (guarded by a
// mutex), through which presence, ATRs and event counts are read; an object that
// connects to a card has a context of its own for the connection. Within a reader
// look (MW_ReaderLook) the records asked once answer every later question, and a look
// that begins within kLookReuse of the last one that asked takes its records (until a
// doubt: a failed command or poll, a reset, the last object's end).
//
// No PIN pad and no PACE in the reader: feature detection records nothing, so
// PINs are entered and PACE is run by the library.

#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>

#include <chrono>
#include <memory>

#include "Reader/reader.h"

class MW_ReaderPCSC : public MW_Reader {
public:
    MW_ReaderPCSC();
    // Disconnects the card it connected and releases the context it created.
    ~MW_ReaderPCSC() override;

    int setParam(void* param) override;
    int reconnect() override;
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
    // pcsc-lite keeps the count in the upper 16 bits of the reader's event state.
    int cardEvents(unsigned long& count) override;
    uint64_t connectionNumber() const override;
    bool connectionFailed() const override;

    int establishContext();
    int releaseContext();
    int detectReaderChanges();
    int initListReaders();
    int detectCardChanges();
    std::map<std::string, std::vector<unsigned char>> getListOfReaders(bool supportedOnly, bool all);
    static int isReaderInList(const std::map<std::string, std::vector<unsigned char>>& list, const std::string& name);
    void detectReaderFeatures();
    void pnpServiceEnable();
    void pnpServiceDisable();
    void pnpServiceDetect();

    // Path of the PC/SC library loaded by new objects (tests point it elsewhere).
    static void setLibraryPath(const std::string& path);
    // How long the reader states a look asked of the service answer the looks that follow
    // (the next slot's question of a listing); 0: every look asks. Tests of one look's
    // answers against a scripted service set 0.
    static constexpr std::chrono::milliseconds kLookReuse{25};
    static void setLookReuse(std::chrono::milliseconds reuse);
    // Around a fork: takes the lock of the shared reader-state records, and gives
    // it back in the parent or the child.
    static void holdSharedStates();
    static void releaseSharedStates(bool inChild);

    struct private_data;

private:
    // -3 without the library, -1 without a card handle (both logged), else 0.
    int checkConnected(const char* function);
    // In a process forked from the one whose context and card connection these are:
    // forgets them (they stay the parent's) so that this process makes its own.
    void leaveParentsConnection();
    // Connects to the card again with a reset: MW_READER_ERROR_CARD_RESET, or `failed`
    // when that fails (the card went).
    int reconnectAfterReset(int failed = MW_READER_ERROR_TRANSMIT);
    void logProtocol();
    // The context through which this object lists and polls (0: none yet), and
    // making it anew.
    SCARDCONTEXT pollContext();
    int establishPollContext();
    // The event count in a reader state, or why there is none.
    int eventsOf(unsigned long state, unsigned long& count);

    bool locked = false;
    bool sharedMode = false;
    bool pnpEnabled = false;
    unsigned long long firstReaderIndex = 0;
    std::unique_ptr<private_data> data;
};
