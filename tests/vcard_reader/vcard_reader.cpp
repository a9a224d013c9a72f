/*
 * Presents a virtual card living in the same process as a card reader. A mutex-guarded table maps
 * reader names to card pointers and reset counters. A reader object stores just a name and looks
 * the card up at each use, so a later attach or detach also reaches readers that already exist.
 * The calls build on each other: init picks the name, initCard opens the connection and notes the
 * reset count, then lock and sendAPDU work. sendAPDU turns removals and resets of the card into
 * reader error codes.
 */
#include "vcard_reader.h"

#include "apdu.h"
#include "factory.h"

namespace {

struct Slot {
    vcard::VirtualCard* card = nullptr;
    unsigned long resets = 0;  // raised by resetCard
};

// Guards the two variables below. It is not recursive, so card(), which takes it, must not be
// called with it held. Calls into a card are made after it is released.
std::mutex g_mutex;
std::map<std::string, Slot> g_slots;
bool g_registered = false;

std::shared_ptr<MW_Reader> makeReader()
{
    return std::make_shared<MW_VCardReader>();
}

}  // namespace

void MW_VCardReader::attach(const std::string& name, vcard::VirtualCard* card)
{
    bool registerDriver = false;
    {
        // Deciding under the lock lets one caller alone register the driver; the factory is called
        // after release, so a call back into this class could still take the mutex.
        std::lock_guard<std::mutex> lock(g_mutex);
        // Attaching to a name already in use swaps the card but keeps its reset count, so
        // connected readers do not mistake the swap for a reset.
        g_slots[name].card = card;
        registerDriver = !g_registered;
        g_registered = true;
    }
    if (registerDriver) MW_Factory::addDriverObject(DRIVER_VCARD, std::make_unique<MW_VCardReader>(), makeReader);
}

void MW_VCardReader::detach(const std::string& name)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_slots.erase(name);
}

void MW_VCardReader::resetCard(const std::string& name)
{
    vcard::VirtualCard* card = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = g_slots.find(name);
        if (it == g_slots.end()) return;
        // A counter rather than a flag: each reader object compares it with its own resetsSeen_,
        // so several readers on one name each report the reset.
        it->second.resets++;
        card = it->second.card;
    }
    if (card) card->reset();
}

// Null when the name is not attached. The mutex covers the lookup, not the later use of the
// pointer, so the card must stay alive until the caller is done.
vcard::VirtualCard* MW_VCardReader::card()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_slots.find(name_);
    return it == g_slots.end() ? nullptr : it->second.card;
}

std::map<std::string, std::vector<unsigned char>> MW_VCardReader::getReadersList(bool supportedOnly, bool all)
{
    std::map<std::string, vcard::VirtualCard*> slots;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // Works on a copy of the table so that the cards are queried without the mutex held.
        for (auto& s : g_slots) slots[s.first] = s.second.card;
    }
    std::map<std::string, std::vector<unsigned char>> out;
    for (auto& s : slots) {
        const bool present = s.second && s.second->present();
        std::vector<unsigned char> atr;
        if (present) {
            vcard::Bytes a = s.second->atr();
            atr.assign(a.begin(), a.end());
        }
        // With supportedOnly true and all false, a reader needs a present card with a supported
        // ATR. Otherwise empty readers are listed too, with an empty ATR.
        if (all || !supportedOnly || (present && MW_ReaderIsSupportedATR(atr))) out[s.first] = atr;
    }
    return out;
}

std::string MW_VCardReader::getReaderName()
{
    return name_;
}

int MW_VCardReader::init(std::string name)
{
    if (name.empty()) return MW_READER_ERROR_EMPTY_NAME;
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_slots.count(name)) return MW_READER_ERROR_NOT_IN_LIST;
    name_ = name;
    return 0;
}

int MW_VCardReader::initCard(MW_Controller* c, bool, void*)
{
    // The old connection is dropped first, so a failed attempt leaves the reader disconnected and
    // sendAPDU refuses to work.
    controller = c;
    connected_ = false;
    locked_ = false;
    vcard::VirtualCard* vc = card();
    if (!vc) return MW_READER_ERROR_NOT_IN_LIST;
    if (!vc->present()) return MW_READER_ERROR_NO_CARD;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // Resets from before the connection are not reported: with the counter at 2, only a change
        // from 2 counts.
        resetsSeen_ = g_slots[name_].resets;
    }
    connected_ = true;
    removed_ = false;
    return 0;
}

int MW_VCardReader::state(int& flags, int)
{
    // Only these two bits are replaced; other bits in the caller's flags survive. A detached name
    // counts as having no card.
    flags &= ~(MW_READER_STATE_NO_CARD | MW_READER_STATE_CARD);
    vcard::VirtualCard* vc = card();
    flags |= (vc && vc->present()) ? MW_READER_STATE_CARD : MW_READER_STATE_NO_CARD;
    return 0;
}

int MW_VCardReader::getCardATR(std::vector<unsigned char>& atr)
{
    vcard::VirtualCard* vc = card();
    if (!vc) return MW_READER_ERROR_NOT_IN_LIST;
    if (!vc->present()) return MW_READER_ERROR_NO_CARD;
    vcard::Bytes a = vc->atr();
    atr.assign(a.begin(), a.end());
    return 0;
}

// The transaction is just a flag on this object; it does not keep other readers off the same card.
int MW_VCardReader::lock()
{
    if (!connected_) return MW_READER_ERROR_GENERAL;
    vcard::VirtualCard* vc = card();
    if (!vc || !vc->present()) return MW_READER_ERROR_BEGIN_TRANSACTION;
    locked_ = true;
    return 0;
}

int MW_VCardReader::unlock()
{
    if (!connected_) return MW_READER_ERROR_GENERAL;
    locked_ = false;
    return 0;
}

bool MW_VCardReader::isLocked()
{
    return locked_;
}
bool MW_VCardReader::isPinpad()
{
    return false;
}

int MW_VCardReader::sendAPDU(MW_APDU& apdu)
{
    if (!connected_) return MW_READER_ERROR_GENERAL;
    vcard::VirtualCard* vc = card();
    if (!vc) return MW_READER_ERROR_TRANSMIT;
    // A card taken out ends the connection, also when it comes back.
    if (!vc->present()) removed_ = true;
    if (removed_) return MW_READER_ERROR_TRANSMIT;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        const unsigned long resets = g_slots[name_].resets;
        // After one resetCard the counter is 1 against 0 seen: the new value is stored and the
        // error returned without sending the command, so the next call goes through.
        if (resets != resetsSeen_) {
            resetsSeen_ = resets;
            locked_ = false;
            return MW_READER_ERROR_CARD_RESET;
        }
    }
    SecureVector<unsigned char> command = apdu.getAPDU_vector();
    if (command.size() == 0) return MW_READER_ERROR_TRANSMIT;
    vcard::Bytes raw(command.begin(), command.end());
    // Counted before the exchange, so a command that ends in a reset or removal is included, while
    // the early returns above are not.
    ++sent_;
    vcard::Bytes answer = vc->transmit(raw);
    // The command may carry a PIN, so this plain copy is wiped; the answer is treated likewise
    // below.
    std::fill(raw.begin(), raw.end(), 0);
    // Covers what happened during this very command. A reset the card does by itself leaves the
    // slot's counter alone, so it is not reported a second time.
    const vcard::Event event = vc->lastEvent();
    if (event == vcard::Event::Reset) {
        locked_ = false;
        return MW_READER_ERROR_CARD_RESET;
    }
    if (event == vcard::Event::Removed) removed_ = true;
    if (event != vcard::Event::None || answer.empty()) return MW_READER_ERROR_TRANSMIT;
    SecureVector<unsigned char> response;
    for (uint8_t b : answer) response.push_back(b);
    std::fill(answer.begin(), answer.end(), 0);
    if (!apdu.setResponseAPDU_vector(response)) return MW_READER_ERROR_TRANSMIT;
    return 0;
}

int MW_VCardReader::performSecureConnection(SecureVector<unsigned char>, int)
{
    return MW_READER_ERROR_NOT_SUPPORTED;
}
int MW_VCardReader::restoreSecureConnection()
{
    return MW_READER_ERROR_NOT_SUPPORTED;
}
int MW_VCardReader::destroySecureConnection()
{
    return MW_READER_ERROR_NOT_SUPPORTED;
}
int MW_VCardReader::verifyPassword(MW_APDU&, const std::shared_ptr<MW_Container>&, unsigned long, unsigned long)
{
    return MW_READER_ERROR_NOT_SUPPORTED;
}
int MW_VCardReader::changePassword(MW_APDU&, const std::shared_ptr<MW_Container>&, unsigned long, unsigned long, bool)
{
    return MW_READER_ERROR_NOT_SUPPORTED;
}
int MW_VCardReader::unblockPassword(MW_APDU&, const std::shared_ptr<MW_Container>&, unsigned long, unsigned long, bool,
                                    bool)
{
    return MW_READER_ERROR_NOT_SUPPORTED;
}
