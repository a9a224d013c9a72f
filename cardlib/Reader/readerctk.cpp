/*
 * Reaches smart cards through the platform's slot manager and turns its callback replies into
 * blocking calls with a time limit. The process keeps one list of slot records, in which a reader
 * object finds its own by name. Listing the readers fills the records, init checks a name against
 * them, initCard puts a card object into the record, and lock, sendAPDU and unlock work on that
 * card. Methods copy the shared pointers out under g_mutex and talk to the slot or card after
 * releasing it.
 */
#include "Reader/readerctk.h"

#include <syslog.h>

#include <algorithm>
#include <cstdarg>
#include <mutex>

#include "apdu.h"
#include "ctk/slots.h"
#include "Common/trace.h"
#include "logger.h"

using kelvanor::ctk::Completion;
using kelvanor::ctk::Slot;
using kelvanor::ctk::SmartCard;

MW_TRACE_SOURCE("Reader/readerctk", MW_ErrorDomain::Reader);

namespace {

// The slot records of the process. Guarded by g_mutex, which is never held while
// waiting for a platform reply.
std::mutex g_mutex;
std::vector<std::shared_ptr<MW_ReaderCTK::reader_data>> g_readers;

std::mutex g_timeoutMutex;
std::chrono::milliseconds g_slotTimeout{5000};
std::chrono::milliseconds g_sessionTimeout{15000};
std::chrono::milliseconds g_transmitTimeout{60000};

// Takes the limit by reference so that it is read here, under the mutex, and not at the call; a
// wait already begun keeps the value it was given.
std::chrono::milliseconds timeoutOf(const std::chrono::milliseconds& t)
{
    std::lock_guard<std::mutex> lock(g_timeoutMutex);
    return t;
}

void systemLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void systemLog(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    vsyslog(LOG_USER | LOG_DEBUG, format, ap);
    va_end(ap);
}

// Queries one slot and stores what it reports in the record.
void updateReaderState(const std::shared_ptr<MW_ReaderCTK::reader_data>& record,
                       const std::shared_ptr<kelvanor::ctk::SlotManager>& manager)
{
    std::string slotName;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        slotName = record->slotName;
        // Zero means neither presence bit. detectCardChanges, which runs after the queries, fills
        // it in for records that got a slot.
        record->cardState = 0;
    }
    auto done = Completion<std::shared_ptr<Slot>>::make();
    // The callback keeps its own copy of done, for a reply that comes after the wait below has
    // ended.
    manager->getSlotWithName(slotName, [done](std::shared_ptr<Slot> slot) { done->set(std::move(slot)); });
    std::shared_ptr<Slot> slot;
    if (!done->wait(timeoutOf(g_slotTimeout), slot)) slot.reset();  // no answer: as if the slot were gone
    const int state = slot ? slot->state() : 0;
    std::vector<unsigned char> atr = slot ? slot->atr() : std::vector<unsigned char>();
    std::lock_guard<std::mutex> lock(g_mutex);
    // A missing slot replaces the old one too, so a query without an answer empties slot, state
    // and ATR together. record->card is left alone; initCard tests it before using it again.
    if (slot != record->slot) {
        if (record->slot) systemLog("release old pointer:%s, use new", slotName.c_str());
        record->slot = slot;
    }
    record->slotState = state;
    record->atr = std::move(atr);
    MW_INFO(MW_LOG_READER, "tksmartcardslot %lu", static_cast<unsigned long>(state));
}

}  // namespace

void MW_ReaderCTK::setReplyTimeouts(std::chrono::milliseconds slotQuery, std::chrono::milliseconds session,
                                    std::chrono::milliseconds transmit)
{
    std::lock_guard<std::mutex> lock(g_timeoutMutex);
    g_slotTimeout = slotQuery;
    g_sessionTimeout = session;
    g_transmitTimeout = transmit;
}

// Forgets the records and with them the cards bound by initCard. Until the slots are listed again
// findReader finds nothing, and the new records hold no card, so initCard has to run again before
// lock or sendAPDU.
void MW_ReaderCTK::clearSlotList()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_readers.clear();
}

MW_ReaderCTK::MW_ReaderCTK()
{
    MW_INFO(MW_LOG_READER, "call construtor");
}

MW_ReaderCTK::~MW_ReaderCTK() = default;

// Brings the list in line with the manager's slot names. With records B and C and the names A and
// B, B is kept and its name struck off, C is erased, and the A left over becomes a new record.
int MW_ReaderCTK::detectReaderChanges()
{
    systemLog("detectReaderChanges()");
    std::shared_ptr<kelvanor::ctk::SlotManager> manager = kelvanor::ctk::defaultManager();
    if (!manager) return MW_READER_ERROR_GENERAL;
    std::vector<std::string> names = manager->slotNames();

    std::vector<std::shared_ptr<reader_data>> toQuery;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        for (auto it = g_readers.begin(); it != g_readers.end();) {
            auto found = std::find(names.begin(), names.end(), (*it)->slotName);
            if (found != names.end()) {
                systemLog("update reader:%s", (*it)->slotName.c_str());
                toQuery.push_back(*it);
                names.erase(found);
                ++it;
            } else {
                systemLog("remove reader:%s", (*it)->slotName.c_str());
                it = g_readers.erase(it);
            }
        }
        for (const std::string& n : names) {
            systemLog("new reader: %s", n.c_str());
            auto record = std::make_shared<reader_data>();
            record->name = n;
            record->slotName = n;
            g_readers.push_back(record);
            toQuery.push_back(record);
        }
    }
    // Runs with g_mutex released, because updateReaderState and detectCardChanges take it
    // themselves and one thread must not lock a std::mutex twice.
    for (auto& record : toQuery) updateReaderState(record, manager);
    detectCardChanges();
    return 0;
}

void MW_ReaderCTK::detectCardChanges()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    for (auto& r : g_readers) {
        if (r && r->slot) r->cardState = r->slotState == 4 ? MW_READER_STATE_CARD : MW_READER_STATE_NO_CARD;
    }
}

// Returns null for a name not listed. g_mutex is free again on return, so callers take it once
// more to read fields that change, such as card, slot and locked.
std::shared_ptr<MW_ReaderCTK::reader_data> MW_ReaderCTK::findReader(const std::string& name)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    for (auto& r : g_readers) {
        if (r && r->name == name) return r;
    }
    return nullptr;
}

std::map<std::string, std::vector<unsigned char>> MW_ReaderCTK::getReadersList(bool supportedOnly, bool all)
{
    MW_INFO(MW_LOG_READER | MW_LOG_DETAIL, "getReadersList()");
    detectReaderChanges();
    std::map<std::string, std::vector<unsigned char>> out;
    std::vector<std::pair<std::string, std::vector<unsigned char>>> candidates;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        for (auto& r : g_readers) {
            if (!r || !r->slot) continue;
            // all wins over supportedOnly: with both set, records with a slot are listed
            // unfiltered, with or without a card.
            if (all || !supportedOnly) {
                out.insert(std::make_pair(r->name, r->atr));
            } else if (r->cardState & MW_READER_STATE_CARD) {
                candidates.emplace_back(r->name, r->atr);
            }
        }
    }
    for (auto& c : candidates) {
        if (MW_ReaderIsSupportedATR(c.second)) out.insert(c);
    }
    return out;
}

// Checks the name against the list as it stands and queries no slot, so the readers must have been
// listed before. On failure the previous readerName stays.
int MW_ReaderCTK::init(std::string name)
{
    MW_INFO(MW_LOG_READER, "Reader init: %s", name.c_str());
    if (name.empty()) {
        MW_FAIL(MW_READER_ERROR_EMPTY_NAME, "Reader name is empty");
    }
    if (!findReader(name)) {
        MW_FAIL(MW_READER_ERROR_NOT_IN_LIST, "Reader is not in reader list");
    }
    readerName = name;
    return 0;
}

std::string MW_ReaderCTK::getReaderName()
{
    return readerName;
}

int MW_ReaderCTK::initCard(MW_Controller* c, bool, void*)
{
    auto record = findReader(readerName);
    if (!record) {
        MW_FAIL(MW_READER_ERROR_NOT_INITIALIZED, "Reader not intitialized");
    }
    MW_INFO(MW_LOG_READER | MW_LOG_DETAIL, "%s", c ? "Controller intitialized" : "Controller not intitialized");
    controller = c;
    std::shared_ptr<SmartCard> card;
    std::shared_ptr<Slot> slot;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        card = record->card;
        slot = record->slot;
    }
    // A card kept from an earlier initCard is used again while it is valid, so reader objects of
    // the same name share it; one no longer valid is replaced from the slot.
    if (card) {
        if (!card->valid()) {
            card = slot ? slot->makeSmartCard() : nullptr;
            if (!card || !card->valid()) return MW_READER_ERROR_NO_CARD;
        }
    } else {
        if (!slot) {
            MW_FAIL(MW_READER_ERROR_NOT_INITIALIZED, "TKSmartCardSlot not intitialized");
        }
        card = slot->makeSmartCard();
        if (!card) {
            MW_FAIL(MW_READER_ERROR_NOT_INITIALIZED, "TKSmartCard not intitialized");
        }
        // A new card object that is not valid gets one more try. If that fails too, record->card
        // stays null and lock goes on refusing.
        if (!card->valid()) {
            card = slot->makeSmartCard();
            if (!card || !card->valid()) return MW_READER_ERROR_NO_CARD;
        }
    }
    // lock reads this mark back and takes its absence as a card reset.
    card->setContext(true);
    std::lock_guard<std::mutex> lock(g_mutex);
    record->card = card;
    return 0;
}

// Common start of lock, unlock and sendAPDU. The caller gets its own references to record and
// card, so both outlive a change of the list during the call. function and noCard let a failure be
// logged under the caller's name and with its text.
int MW_ReaderCTK::boundCard(std::shared_ptr<reader_data>& record, std::shared_ptr<SmartCard>& card,
                            const char* function, const char* noCard)
{
    record = findReader(readerName);
    if (!record) {
        ::mwtrace::logFailure(function, mwTraceSource_, __LINE__, MW_READER_ERROR_NOT_INITIALIZED, "%s",
                              "Reader not intitialized");
        return MW_READER_ERROR_NOT_INITIALIZED;
    }
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        card = record->card;
    }
    if (!card) {
        ::mwtrace::logFailure(function, mwTraceSource_, __LINE__, MW_READER_ERROR_NOT_INITIALIZED, "%s", noCard);
        return MW_READER_ERROR_NOT_INITIALIZED;
    }
    return 0;
}

int MW_ReaderCTK::lock()
{
    std::shared_ptr<reader_data> record;
    std::shared_ptr<SmartCard> card;
    if (int rv = boundCard(record, card, __func__, "RKSmartCard not intitialized")) return rv;
    if (!card->context()) {
        // The card was reset or used by someone else: what was set up on it is gone.
        card->setContext(true);
        // The mark is set again before this return, so one loss is reported once and the next lock
        // goes on to beginSession.
        return MW_READER_ERROR_CARD_RESET;
    }
    auto done = Completion<int>::make();
    card->beginSession([done](int error) { done->set(error); });
    int error = 0;
    if (!done->wait(timeoutOf(g_sessionTimeout), error)) {
        card->endSession();  // a session granted late is given back
        MW_ERROR("Card session not opened in time");
        return MW_READER_ERROR_TIMEOUT;
    }
    if (error != 0) return convertError(error);
    std::lock_guard<std::mutex> lock(g_mutex);
    record->locked = true;
    return 0;
}

int MW_ReaderCTK::unlock()
{
    std::shared_ptr<reader_data> record;
    std::shared_ptr<SmartCard> card;
    if (int rv = boundCard(record, card, __func__, "TKSmartCard not intitialized")) return rv;
    card->endSession();
    std::lock_guard<std::mutex> lock(g_mutex);
    record->locked = false;
    return 0;
}

// Maps the platform's negative codes to reader codes, for example -7 to
// MW_READER_ERROR_CARD_REMOVED; unlisted values become the general error. So does 0, which is why
// callers test for success first.
int MW_ReaderCTK::convertError(int e)
{
    switch (e) {
        case -1: return MW_READER_ERROR_NOT_SUPPORTED;
        case -2: return MW_READER_ERROR_TRANSMIT;
        case -3: return MW_READER_ERROR_UNKNOWN_DATA;
        case -4: return MW_READER_ERROR_CANCELLED;
        case -5: return MW_READER_ERROR_PIN_LENGTH;
        case -6: return MW_READER_ERROR_GENERAL;
        case -7: return MW_READER_ERROR_CARD_REMOVED;
        case -8: return MW_READER_ERROR_INVALID_ARGUMENT;
        default: return MW_READER_ERROR_GENERAL;
    }
}

// Sends one command and blocks until the reply, an error or the end of g_transmitTimeout. response
// is replaced on success alone; a failure leaves the caller's bytes as they were.
int MW_ReaderCTK::sendAPDU_with_sema(const std::shared_ptr<SmartCard>& card, const SecureVector<unsigned char>& command,
                                     SecureVector<unsigned char>& response)
{
    if (command.size() == 0) {
        systemLog("To short apdu!");
        return MW_READER_ERROR_TRANSMIT;
    }
    // Carries bytes and error through the completion as one value. It is passed by shared pointer,
    // so the reply, which may hold card data, is overwritten when its last holder lets go.
    struct Reply {
        std::vector<uint8_t> bytes;
        int error = 0;
        ~Reply() { std::fill(bytes.begin(), bytes.end(), 0); }
    };
    auto done = Completion<std::shared_ptr<Reply>>::make();
    std::vector<uint8_t> bytes(command.begin(), command.end());
    card->transmitRequest(bytes, [done](std::vector<uint8_t> r, int error) {
        auto reply = std::make_shared<Reply>();
        reply->bytes = std::move(r);
        reply->error = error;
        done->set(reply);
    });
    // transmitRequest is given a plain vector, and this copy of the command may carry a PIN, so it
    // is overwritten once the request is handed over.
    std::fill(bytes.begin(), bytes.end(), 0);
    std::shared_ptr<Reply> reply;
    if (!done->wait(timeoutOf(g_transmitTimeout), reply) || !reply) return MW_READER_ERROR_TRANSMIT;
    if (reply->error != 0) return convertError(reply->error);
    response = SecureVector<unsigned char>();
    for (uint8_t b : reply->bytes) response.push_back(b);
    return 0;
}

int MW_ReaderCTK::sendAPDU(MW_APDU& apdu)
{
    std::shared_ptr<reader_data> record;
    std::shared_ptr<SmartCard> card;
    if (int rv = boundCard(record, card, __func__, "RKSmartCard not intitialized")) return rv;
    SecureVector<unsigned char> command = apdu.getAPDU_vector();
    if (apdu.size() == 0 || command.size() == 0) {
        systemLog("Error, to short Apdu!");
        return MW_READER_ERROR_TRANSMIT;
    }
    SecureVector<unsigned char> response;
    // The finer codes of convertError end here: whatever went wrong below, the caller gets
    // MW_READER_ERROR_TRANSMIT.
    if (sendAPDU_with_sema(card, command, response) != 0) {
        MW_INFO(MW_LOG_READER, "Transmit failed : %i", MW_READER_ERROR_TRANSMIT);
        return MW_READER_ERROR_TRANSMIT;
    }
    // A reply came but MW_APDU did not accept its form; the card may have carried out the command
    // all the same.
    if (!apdu.setResponseAPDU_vector(response)) {
        MW_FAIL(MW_READER_ERROR_TRANSMIT, "Transmit failed : Response is inccorect format");
    }
    return 0;
}

int MW_ReaderCTK::getCardATR(std::vector<unsigned char>& atr)
{
    auto record = findReader(readerName);
    if (!record) {
        MW_FAIL(MW_READER_ERROR_NOT_IN_LIST, "Reader not found");
    }
    std::shared_ptr<Slot> slot;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        slot = record->slot;
    }
    if (!slot) {
        MW_FAIL(MW_READER_ERROR_NOT_IN_LIST, "tksmartcardslot is nil");
    }
    // Asked of the slot itself, since record->atr is only as fresh as the last listing.
    atr = slot->atr();
    MW_INFO(MW_LOG_READER, "In reader %s is card with ATR: %s", record->name.c_str(), mwHexText(atr).c_str());
    return 0;
}

int MW_ReaderCTK::state(int& flags, int)
{
    // Other bits in flags survive. One of the two presence bits is then set on each path, also
    // when the reader is not listed and an error is returned.
    flags &= ~(MW_READER_STATE_NO_CARD | MW_READER_STATE_CARD);
    auto record = findReader(readerName);
    if (!record) {
        flags |= MW_READER_STATE_NO_CARD;
        return MW_READER_ERROR_NOT_IN_LIST;
    }
    std::shared_ptr<Slot> slot;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        slot = record->slot;
    }
    // A card only when the slot holds a valid one now.
    flags |= (slot && slot->state() == kelvanor::ctk::SLOT_VALID_CARD) ? MW_READER_STATE_CARD : MW_READER_STATE_NO_CARD;
    return 0;
}

// Tells what lock and unlock noted in the record, without asking the platform; a reader not listed
// counts as not locked.
bool MW_ReaderCTK::isLocked()
{
    auto record = findReader(readerName);
    if (!record) {
        MW_INFO(MW_LOG_READER | MW_LOG_DETAIL, "Reader not found");
        return false;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    return record->locked;
}

// Goes with the password calls below, which refuse with MW_READER_ERROR_NOT_SUPPORTED and leave
// their arguments untouched.
bool MW_ReaderCTK::isPinpad()
{
    return false;
}

int MW_ReaderCTK::performSecureConnection(SecureVector<unsigned char>, int)
{
    return MW_READER_ERROR_NOT_SUPPORTED;
}
int MW_ReaderCTK::restoreSecureConnection()
{
    return MW_READER_ERROR_NOT_SUPPORTED;
}
int MW_ReaderCTK::destroySecureConnection()
{
    return MW_READER_ERROR_NOT_SUPPORTED;
}
int MW_ReaderCTK::verifyPassword(MW_APDU&, const std::shared_ptr<MW_Container>&, unsigned long, unsigned long)
{
    return MW_READER_ERROR_NOT_SUPPORTED;
}
int MW_ReaderCTK::changePassword(MW_APDU&, const std::shared_ptr<MW_Container>&, unsigned long, unsigned long, bool)
{
    return MW_READER_ERROR_NOT_SUPPORTED;
}
int MW_ReaderCTK::unblockPassword(MW_APDU&, const std::shared_ptr<MW_Container>&, unsigned long, unsigned long, bool,
                                  bool)
{
    return MW_READER_ERROR_NOT_SUPPORTED;
}
