#pragma once
// CardAccess: what the manager's Backend asks of the card in one reader. The
// program's implementation forwards to the card library's Driver; tests put a
// scripted card behind the same calls.
//
// Ownership: the Backend keeps one CardAccess per reader in a shared pointer, and
// every card task holds its own copy for as long as it runs, so a reader that
// leaves the list never frees the card object under a running task.
// Threads: a CardAccess adds no lock; the Backend runs one card task at a time.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cardlib/driver.h"

class CardAccess {
public:
    using bytes = std::vector<unsigned char>;
    using container_ptr = std::shared_ptr<MW_Container>;

    virtual ~CardAccess() = default;

    // The result of connecting the card and opening its channel (0: a card controller
    // serves it; MW_LIB_ERROR_EMPTY_PASSWORD: the card opens only with its CAN and no
    // verified CAN is known for the reader yet).
    virtual long lastResult() = 0;
    // refresh: read from the card itself, its certificates too, and every copy kept
    // of its files brought up to date (the user's refresh); else as the library has it.
    virtual long getContainers(std::vector<container_ptr>& out, bool refresh) = 0;
    virtual long statusContainers(std::vector<container_ptr>& list, bool refresh) = 0;
    virtual long getParentContainer(const container_ptr& container, container_ptr& out) = 0;
    virtual long getActivationCodeLength(int& min, int& max) = 0;
    virtual bool isPinPad() = 0;
    virtual long readDataObject(container_ptr& container, MW_Object* object, bool reread) = 0;
    virtual long verifyPassword(container_ptr container, const bytes& pin, Driver::user_type user) = 0;
    virtual long changePassword(container_ptr container, const bytes& oldPin, const bytes& newPin, bool puk) = 0;
    virtual long unblockPassword(container_ptr container, const bytes& puk, const bytes& newPin, bool flag) = 0;
    virtual long unblockPassword(container_ptr container, const bytes& value, bool flag) = 0;
    virtual long activeContainer(container_ptr container, const bytes& newPin, const bytes& code, bool puk) = 0;
    virtual long logoutPassword(container_ptr container, Driver::user_type user) = 0;
};

// Makes the card object of a reader (the reader name as UTF-8).
using CardFactory = std::function<std::shared_ptr<CardAccess>(const std::string& reader)>;

// A card in a reader: the reader's name, the name of the card's profile (UTF-8), and whether
// it opens only with its CAN.
struct PresentCard {
    std::string reader, cardName;
    bool needsCan = false;
};
// The cards of a known model in the readers.
using CardScan = std::function<std::vector<PresentCard>()>;
// Those PC/SC shows, recognised by their ATRs in the card-profile table.
CardScan pcscCards();

// The card library's Driver for a reader: the generic card type in shared mode; the
// reader factory learns the reader first. Registers the PC/SC reader driver once.
CardFactory driverFactory();
void registerReaderDriver();
