#include "Controller/controller.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <thread>

#include "CardController/cardcontroller.h"
#include "Common/errors.h"
#include "Common/trace.h"
#include "Data/Container/container.h"
#include "Queue/queuecrypto.h"
#include "Reader/reader.h"
#include "apdu.h"
#include "factory.h"
#include "logger.h"
#include "Controller/sharedcache.h"
#include "settings.h"

MW_TRACE_SOURCE("Controller/controller", MW_ErrorDomain::Library);

static SecureVector<unsigned char> sv(const std::vector<uint8_t>& v)
{
    return SecureVector<unsigned char>(v);
}

static std::vector<uint8_t> slice(const std::vector<uint8_t>& v, unsigned long offset, unsigned long length)
{
    if (offset >= v.size()) return {};
    const unsigned long end = (length == 0 || offset + length > v.size()) ? v.size() : offset + length;
    return std::vector<uint8_t>(v.begin() + offset, v.begin() + end);
}

// ---- construction ----

MW_Controller::MW_Controller() = default;

MW_Controller::~MW_Controller()
{
    channelAhead.reset();
    wipePassword();
    containers.clear();
    releaseReader();
    // Waits for a thread that still holds the mutex.
    try {
        std::lock_guard<std::mutex> wait(controllerMutex);
    } catch (const std::exception& e) {
        MW_ERROR("Catch release mutex error: %s", e.what());
    }
    cardController.reset();
}

void MW_Controller::wipePassword()
{
    securePassword.clear();
}

bool MW_Controller::lockController()
{
    try {
        controllerMutex.lock();
    } catch (const std::exception& e) {
        MW_ERROR("Catch lock error: %s", e.what());
        return false;
    }
    MW_INFO(MW_LOG_LOCK, "Controller locked");
    return true;
}

void MW_Controller::unlockController()
{
    controllerMutex.unlock();
    MW_LoggerC::log("unlockController", mwTraceSource_.name, __LINE__, MW_LOG_LOCK, "Controller unlocked");
}

MW_Controller::MutexGuard::MutexGuard(MW_Controller& c)
{
    try {
        lock = std::unique_lock<std::mutex>(c.controllerMutex);
    } catch (const std::exception& e) {
        MW_LoggerC::logf("lockController", mwTraceSource_.name, __LINE__, MW_LOG_ERROR, "Catch lock error: %s",
                         e.what());
        return;
    }
    MW_LoggerC::log("lockController", mwTraceSource_.name, __LINE__, MW_LOG_LOCK, "Controller locked");
}

MW_Controller::MutexGuard::~MutexGuard()
{
    if (!lock.owns_lock()) return;
    lock.unlock();
    MW_LoggerC::log("unlockController", mwTraceSource_.name, __LINE__, MW_LOG_LOCK, "Controller unlocked");
}

MW_ReaderTransaction::MW_ReaderTransaction(MW_Controller& c) : controller(c), lockResult(c.lockReader())
{
    held = lockResult == 0;
}

MW_ReaderTransaction::MW_ReaderTransaction(MW_Controller& c, std::adopt_lock_t) : controller(c), held(true) {}

MW_ReaderTransaction::MW_ReaderTransaction(MW_Controller& c, deferred_t)
    : controller(c), lockResult(c.lockReaderDeferred())
{
    held = lockResult == 0;
}

MW_ReaderTransaction::~MW_ReaderTransaction()
{
    release();
}

long MW_ReaderTransaction::release()
{
    if (!held) return 0;
    held = false;
    return controller.unlockReader(0);
}

// Sets a flag for a scope and gives it its value back after.
class FlagScope {
public:
    FlagScope(bool& flag, bool value) : flag(flag), was(flag) { flag = value; }
    FlagScope(const FlagScope&) = delete;
    FlagScope& operator=(const FlagScope&) = delete;
    ~FlagScope() { flag = was; }

private:
    bool& flag;
    bool was;
};

// Keeps a counter raised for a scope.
class DepthScope {
public:
    explicit DepthScope(int& depth) : depth(depth) { ++depth; }
    ~DepthScope() { --depth; }
    DepthScope(const DepthScope&) = delete;
    DepthScope& operator=(const DepthScope&) = delete;

private:
    int& depth;
};

void MW_Controller::setCardController(std::unique_ptr<MW_CardController> controller)
{
    cardController = std::move(controller);
    cardChanged = false;
    readAheadFailed = false;
    if (reader) {
        std::vector<unsigned char> atr;
        reader->getCardATR(atr);
        cardIdentity = reader->getReaderName() + " " + mwHexText(atr);
    }
}

static constexpr size_t kCacheIdLimit = 64;

std::string MW_Controller::getCacheId()
{
    if (!reader) return std::string();
    static const bytes kNoSerial;
    const bytes& serial = cardController ? cardController->knownSerialNumber() : kNoSerial;
    // Asked for at every read: the id of an identified card is made once for its identity
    // and serial number (and again once the ids handed out were cleared).
    if (!cardIdentity.empty() && lastCacheId.identity == cardIdentity && lastCacheId.serial == serial &&
        sharedCacheIds.count(lastCacheId.id) != 0)
        return lastCacheId.id;
    std::string id = cardIdentity.empty() ? reader->getReaderName() : cardIdentity;
    if (!serial.empty()) id += " " + mwHexText(serial);
    // The monitor keeps 64 characters of an id: a longer one keeps what fits of the
    // reader's name and a digest of the whole, so the ATR and serial still count.
    if (id.size() > kCacheIdLimit) {
        // SHA-256 as the cache channel's (OpenSSL's digest would be its first use of
        // OpenSSL in a process that only lists the card).
        const SecureVector<unsigned char> whole(reinterpret_cast<const unsigned char*>(id.data()),
                                                reinterpret_cast<const unsigned char*>(id.data()) + id.size());
        SecureVector<unsigned char> digest;
        if (MW_QueueCrypto::sha256(whole, digest))
            id = id.substr(0, kCacheIdLimit - 17) + " " +
                 mwHexText(std::vector<uint8_t>(digest.data(), digest.data() + 8));
        else
            id.resize(kCacheIdLimit);
    }
    // The id grows once the serial number is known: every id handed out for this
    // card is cleared when the card goes.
    sharedCacheIds.insert(id);
    if (!cardIdentity.empty()) lastCacheId = {cardIdentity, serial, id};
    return id;
}

void MW_Controller::clearSharedCard()
{
    if (reader) getCacheId();
    if (!mwshared::isDisable()) {
        for (const std::string& id : sharedCacheIds) {
            int s = mwshared::clear(id);
            if (s != 0) {
                MW_ERROR("Cannot clear card in cache | %i", s);
                sharedCacheStatus = s;
            }
        }
    }
    sharedCacheIds.clear();
}

// ---- reader connection ----

long MW_Controller::connectCard(void* param)
{
    MW_INFO(MW_LOG_CONTROLLER, "%s", sharedMode ? "Shared mode is on" : "Exclusive mode is on");
    // The card-state store's channel is set up meanwhile: its bus connections and the
    // check of the store's program go on while the card powers up and its first commands
    // go, and the store answers the key agreement while the card is identified.
    channelAhead.reset();
    channelAhead = std::make_unique<mwshared::PrepareAhead>();
    int rv = -1;
    for (int attempt = 0; attempt < 5; ++attempt) {
        rv = reader->initCard(this, sharedMode, param);
        // Without the reader service no card answers, however long it is waited for.
        if (rv == 0 || rv == MW_READER_ERROR_NO_SERVICE) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    if (rv != 0) {
        MW_FAIL(MW_LIB_ERROR_GENERAL, "Cannot Init card");
    }
    lockDepth = 0;
    cardChanged = false;
    reader->apduLimit.cardReset();
    std::vector<unsigned char> atr;
    reader->getCardATR(atr);
    cardIdentity = reader->getReaderName() + " " + mwHexText(atr);
    readAheadFailed = false;
    cardController = MW_Factory::createCardController(this, cardType, sharedMode);
    if (!cardController) {
        MW_ERROR("Card not recognized");
        return MW_LIB_ERROR_CARD_NOT_RECOGNIZED;
    }
    return 0;
}

void MW_Controller::dropCard()
{
    channelAhead.reset();
    endPinStatePass();
    answeredStates = kept_pin_states{};
    secureState &= ~(SECURE_STATE_PASSWORD | SECURE_STATE_NO_PASSWORD);
    channelWanted = false;
    deferredChannel = DEFERRED_NONE;
    wipePassword();
    if (cardController) securePasswordType = cardController->getDefaulTypePassword();
    containers.clear();
    // Files, keys and tries cached for this card must not outlive it: the next card
    // in the reader may look the same from outside.
    clearSharedCard();
    cardController.reset();
    cardIdentity.clear();
    cardChanged = false;
    cardReadByLibrary = false;
}

long MW_Controller::create(const std::string& readerName, CardProfile::card_type& type, bool shared, void* param)
{
    MW_CALL(MW_LOG_CONTROLLER);
    if (reader) {
        MW_FAIL(MW_LIB_ERROR_ALREADY_INITIALIZED, "Library already initialized");
    }
    MW_INFO(MW_LOG_CONTROLLER, "Create reader | %s | sharedMode : %i", readerName.c_str(), shared ? 1 : 0);
    reader = MW_Factory::createReader(readerName);
    if (!reader) {
        MW_FAIL(MW_LIB_ERROR_NO_READER, "Reader not found");
    }
    sharedMode = shared;
    cardType = type;
    int rv = reader->init(readerName);
    if (rv != 0) {
        MW_FAIL(rv, "Cannot init reader");
    }
    int bits = 0;
    rv = reader->state(bits, 100);
    if (rv != 0) {
        MW_FAIL(rv, "Cannot read state of reader");
    }
    MW_INFO(MW_LOG_CONTROLLER, "Card create %i", bits);
    long result = 0;
    if (bits & MW_READER_STATE_CARD) {
        MW_INFO(MW_LOG_CONTROLLER, "Card init create");
        MutexGuard hold(*this);
        if (!hold.owns()) {
            MW_FAIL(MW_LIB_ERROR_GENERAL, "Controller cannot lock");
        }
        result = connectCard(param);
        type = cardType;
        if (result == MW_LIB_ERROR_GENERAL) return result;
    }
    loadApduSize();
    MW_RETURN(MW_LOG_CONTROLLER, result);
}

// The reader's APDU size is a rule of its own (Reader/apdulimit.h, on the reader object): the
// controller starts it from the reader model's entry in "readers.conf", reports what each
// exchange did (carried, accepted, unanswered, refused with a status word), the PINs given to
// the card and its resets, asks it the size to use, and writes the entry it has to store.
void MW_Controller::loadApduSize()
{
    const std::string name = reader->getReaderName();
    std::string text;
    const bool found = MW_Settings::getReaderApduText(name.c_str(), text);
    MW_ApduLimit& limit = reader->apduLimit;
    limit.start(found ? &text : nullptr);
    if (found && !MW_ApduLimit::parse(text).usable) {
        // Not an entry of ours (edited by hand, another program's, planted where the home
        // falls back to a shared folder, a size too large): the reader learns again from the
        // start, and the first size learnt replaces it.
        int max = 0, next = 0;
        MW_ApduLimit::pairOf(text, max, next);
        if (static_cast<unsigned int>(max) >= 65536u) MW_ERROR("Reader support APDU size is too big.");
        MW_ERROR("Reader APDU size %i:%i is not one this library stores: learnt again", max, next);
    }
    storeApduSize();
    MW_INFO(MW_LOG_CONTROLLER, "Reader support APDU size: %zu  this is a max APDU: %i", static_cast<size_t>(limit.size()),
            limit.fixed() ? 1 : 0);
    MW_INFO(MW_LOG_CONTROLLER, "Reader support extended APDU: %i", limit.extended() ? 1 : 0);
}

void MW_Controller::storeApduSize()
{
    MW_ApduLimit& limit = reader->apduLimit;
    const std::optional<MW_ApduLimit::Store> store = limit.toStore();
    if (!store) return;
    const std::string name = reader->getReaderName();
    // Under the file's lock, with what another process may have stored since this one read it.
    std::optional<std::string> written;
    const int rc = MW_Settings::updateReaderApduText(
        name.c_str(),
        [&](const std::string* now, std::string& text) {
            written = limit.merge(now);
            if (written) text = *written;
            return written.has_value();
        },
        store->lesson ? MW_Settings::Write::Lesson : MW_Settings::Write::Hint);
    if (rc != 0) {
        // Not written (no data folder, the file locked by another program for a size that only
        // grew): the settings stay as they were.
        limit.storeFailed();
    } else if (written) {
        limit.stored(*written);
        MW_INFO(MW_LOG_CONTROLLER, "Saving reader %s APDU size: %zu", name.c_str(), static_cast<size_t>(limit.size()));
    }
}

long MW_Controller::setReaderParam(void* param)
{
    MW_CALL(MW_LOG_CONTROLLER);
    if (!reader) {
        MW_FAIL(MW_LIB_ERROR_NO_READER, "Reader is nullptr");
    }
    if (!param) {
        MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Param is nullptr");
    }
    int r = reader->setParam(param);
    if (r != 0) {
        MW_FAIL(r, "Cannot set a param in reader");
    }
    return 0;
}

long MW_Controller::reconnectReader()
{
    MW_CALL(MW_LOG_CONTROLLER);
    if (!reader) {
        MW_FAIL(MW_LIB_ERROR_NO_READER, "Reader is nullptr");
    }
    ++stateEpoch;
    int r = reader->reconnect();
    if (r != 0) {
        MW_FAIL(r, "Cannot reconnect reader");
    }
    return 0;
}

bool MW_Controller::readerCarriesExtended() const
{
    return reader != nullptr && reader->apduLimit.extended();
}

// Commands after which a card keeps its selection and security environment when
// they succeed.
static bool keepsCardState(const MW_APDU& apdu)
{
    switch (apdu.INS) {
        case 0x20:  // VERIFY
        case 0xB0:  // READ BINARY
        case 0xB1:
        case 0xC0:  // GET RESPONSE
        case 0xCA:  // GET DATA
        case 0xCB: return true;
        case 0x2A:  // PSO COMPUTE DIGITAL SIGNATURE only
            return apdu.P1 == 0x9E && apdu.P2 == 0x9A;
        default: return false;
    }
}

void MW_Controller::disableCache()
{
    mwshared::disable();
}
void MW_Controller::disableConstantObjectsCache()
{
    constantObjectsCache = false;
}
long MW_Controller::tryEnableCache()
{
    return mwshared::tryEnable() == 0 ? 0 : MW_LIB_ERROR_GENERAL;
}

void MW_Controller::allowInputPasswordFromPinPad(bool allow)
{
    allowPinPadPassword = allow;
    MW_INFO(MW_LOG_CONTROLLER, "%s",
            allow ? "Perform Secure Connection(without passsword) for PINPAD is enabled"
                  : "Perform Secure Connection(without passsword) for PINPAD is disabled");
}

long MW_Controller::lockReader()
{
    return lockReaderAs(false);
}

long MW_Controller::lockReaderDeferred()
{
    return lockReaderAs(true);
}

void MW_Controller::sendNextAlone()
{
    nextAlone = transactionDeferred;
}

int MW_Controller::beginReaderTransaction()
{
    int r = reader->lock();
    if (r == MW_READER_ERROR_CARD_RESET) {
        // Another client reset the card: nothing goes out under the session keys
        // it forgot; the operation's retransmission opens the channel again.
        cardWasReset();
        r = reader->lock();
    }
    return r;
}

long MW_Controller::beginDeferredTransaction()
{
    int r = 0;
    {
        MutexGuard hold(*this);
        if (!hold.owns()) {
            MW_FAIL(MW_LIB_ERROR_GENERAL, "Controller cannot lock");
        }
        transactionDeferred = false;
        if (!reader->isLocked()) r = beginReaderTransaction();
    }
    if (r != 0) MW_FAIL(transactionRefused(r), "Reader cannot lock | reader code %d", r);
    return 0;
}

long MW_Controller::transactionRefused(int readerCode)
{
    mwshared::connectionFailed(reader->getReaderName());
    // A transaction the reader refuses means the card went or is no longer the one
    // this controller talks to: the caller gets the library's removal code, never
    // the reader's own number.
    const long code = cardGoneCode(readerCode, true);
    return code != 0 ? code : MW_LIB_ERROR_CARD_REMOVED;
}

long MW_Controller::lockReaderAs(bool deferred)
{
    MW_CALL(MW_LOG_LOCK);
    if (!reader) {
        MW_FAIL(MW_LIB_ERROR_NO_READER, "Reader is nullptr");
    }
    // The outermost lock claims the reader against other controllers of this process.
    const bool outermost = lockDepth == 0;
    if (outermost) claimReader();
    int r = 0;
    {
        MutexGuard hold(*this);
        if (!hold.owns()) {
            if (outermost) releaseReader();
            MW_FAIL(MW_LIB_ERROR_GENERAL, "Controller cannot lock");
        }
        if (outermost) transactionDeferred = deferred && sharedMode;
        // Also when nested: a card reset ends the transaction under an outer lock,
        // and the next command must not go out without it.
        if (sharedMode && !reader->isLocked() && !transactionDeferred) r = beginReaderTransaction();
        if (r == 0) ++lockDepth;
    }
    if (r != 0 && lockDepth == 0) releaseReader();
    if (r != 0) MW_FAIL(transactionRefused(r), "Reader cannot lock | reader code %d", r);
    return 0;
}

long MW_Controller::unlockReader(long keepLocked)
{
    MW_CALL(MW_LOG_LOCK);
    if (!reader) {
        MW_FAIL(MW_LIB_ERROR_NO_READER, "Reader is nullptr");
    }
    int r = 0;
    {
        MutexGuard hold(*this);
        if (!hold.owns()) {
            MW_FAIL(MW_LIB_ERROR_GENERAL, "Controller cannot lock");
        }
        if (lockDepth > 0) --lockDepth;
        if (lockDepth == 0) transactionDeferred = nextAlone = false;
        if (lockDepth == 0 && keepLocked == 0 && sharedMode && reader->isLocked()) {
            r = reader->unlock();
            if (r == MW_READER_ERROR_CARD_RESET) r = 0;
        }
    }
    if (lockDepth == 0 && keepLocked == 0) releaseReader();
    if (r != 0) {
        mwshared::connectionFailed(reader->getReaderName());
        MW_FAIL(r, "Reader cannot unlock");
    }
    return 0;
}

bool MW_Controller::sameCardInReader()
{
    if (!reader || cardIdentity.empty()) return true;
    std::vector<unsigned char> atr;
    reader->getCardATR(atr);
    return cardIdentity == reader->getReaderName() + " " + mwHexText(atr);
}

long MW_Controller::cardGoneCode(long readerCode, bool lockFailed)
{
    if (readerCode == MW_READER_ERROR_CARD_REMOVED || readerCode == MW_READER_ERROR_NO_CARD) {
        cardChanged = true;
        return MW_LIB_ERROR_CARD_REMOVED;
    }
    int bits = 0;
    if (reader->state(bits, 100) == 0 && !(bits & MW_READER_STATE_CARD)) {
        cardChanged = true;
        return MW_LIB_ERROR_CARD_REMOVED;
    }
    // A transaction refused on a card that is there: the connection no longer
    // belongs to the card in the reader (it was swapped or reset under us).
    if (lockFailed || !sameCardInReader()) {
        cardChanged = true;
        return MW_LIB_ERROR_CARD_REMOVED;
    }
    return 0;
}

long MW_Controller::state(bool checkChannel)
{
    MW_CALL(MW_LOG_CONTROLLER);
    if (!reader) {
        MW_FAIL(MW_LIB_ERROR_NO_READER, "Reader is nullptr");
    }
    int bits = 0;
    int rv;
    {
        MutexGuard hold(*this);
        if (!hold.owns()) {
            MW_FAIL(MW_LIB_ERROR_GENERAL, "Controller cannot lock");
        }
        rv = reader->state(bits, 100);
    }
    if (rv != 0) {
        MW_FAIL(rv, "Cannot read state of reader");
    }
    if (bits & MW_READER_STATE_CARD) {
        long result = 0;
        {
            MutexGuard hold(*this);
            if (!hold.owns()) {
                MW_FAIL(MW_LIB_ERROR_GENERAL, "Controller cannot lock");
            }
            if (cardController && (cardChanged || !sameCardInReader())) dropCard();
            if (!cardController) {
                result = connectCard(nullptr);
                if (result == MW_LIB_ERROR_GENERAL) return result;
            }
        }
        if (checkChannel && cardController) result = checkSecureConnection();
        MW_RETURN(MW_LOG_CONTROLLER, result);
    }
    MutexGuard hold(*this);
    if (!hold.owns()) {
        MW_FAIL(MW_LIB_ERROR_GENERAL, "Controller cannot lock");
    }
    if (cardController) dropCard();
    if (bits & MW_READER_STATE_NO_CARD) return MW_LIB_ERROR_NO_CARD;
    reader = nullptr;
    lockDepth = 0;
    return MW_LIB_ERROR_NO_READER;
}

long MW_Controller::readerFeatures(int& features)
{
    MW_CALL(MW_LOG_CONTROLLER);
    features = 0;
    if (!reader) {
        MW_FAIL(MW_LIB_ERROR_NO_READER, "Reader is nullptr");
    }
    if (!cardController) {
        MW_INFO(MW_LOG_CONTROLLER, "Refresh controller state");
        state(secureState != 0);
        if (!reader) return MW_LIB_ERROR_NO_READER;
    }
    MutexGuard hold(*this);
    if (!hold.owns()) {
        MW_FAIL(MW_LIB_ERROR_GENERAL, "Controller cannot lock");
    }
    if (reader->isPinpad() && cardController && cardController->supportPinpad()) {
        MW_INFO(MW_LOG_CONTROLLER, "Reader feature | PINPAD");
        features |= READER_FEATURE_PINPAD;
    }
    int bits = 0;
    int rv = reader->state(bits, 100);
    if (rv != 0) {
        MW_FAIL(rv, "Cannot read state of reader");
    }
    const std::string name = reader->getReaderName();
    if (!(bits & MW_READER_STATE_CARD)) {
        features &= ~READER_FEATURE_CARD_PRESENT;
    } else {
        if (secureState == 0 && securePassword.empty() && cardController &&
            cardController->secureConnectionWithPassword()) {
            SecureVector<unsigned char> pw;
            int r = mwshared::getPassword(name, pw, false);
            if (r == MW_PASSWORD_NOT_IN_CACHE) r = mwshared::getPassword(name, pw, true);
            if (r == 0) {
                securePassword = pw;
                securePasswordType = cardController->getDefaulTypePassword();
            } else if (r == MW_PASSWORD_NOT_IN_CACHE) {
                features |= READER_FEATURE_NO_SECURE_PASSWORD;
                securePasswordType = cardController->getDefaulTypePassword();
                wipePassword();
            } else {
                MW_INFO(MW_LOG_CONTROLLER, "Cannot find password | %i", r);
                features |= READER_FEATURE_NO_SECURE_PASSWORD;
            }
        }
        features |= READER_FEATURE_CARD_PRESENT;
        if (cardReadByLibrary) {
            MW_INFO(MW_LOG_CONTROLLER, "Card is read by the library");
            features &= ~READER_FEATURE_CARD_NOT_READ;
        } else {
            int r = mwshared::cardIsReadByTheMonitor(name);
            if (r == 0) {
                MW_INFO(MW_LOG_CONTROLLER, "Card is read by the monitor | %i", r);
                features &= ~READER_FEATURE_CARD_NOT_READ;
            } else if (r == MW_CACHE_NOT_FOUND) {
                MW_INFO(MW_LOG_CONTROLLER, "Card is not read by the monitor | %i", r);
                features |= READER_FEATURE_CARD_NOT_READ;
            } else if (features & READER_FEATURE_NO_SECURE_PASSWORD) {
                MW_INFO(MW_LOG_CONTROLLER, "Card is not read and pace password is not enter | %i", r);
                features |= READER_FEATURE_CARD_NOT_READ;
            }
        }
    }
    MW_INFO(MW_LOG_CONTROLLER | MW_LOG_DETAIL, "MW_LIB Succces get reader featueres");
    return 0;
}

long MW_Controller::getATRcard(std::vector<unsigned char>& atr)
{
    atr.clear();
    if (!reader) return MW_LIB_ERROR_NO_READER;
    return reader->getCardATR(atr) == 0 ? 0 : MW_LIB_ERROR_NO_CARD;
}

MW_Controller::bytes MW_Controller::getATRcard()
{
    bytes atr;
    if (!reader) {
        MW_ERROR("Reader is nullptr");
        return atr;
    }
    reader->getCardATR(atr);
    return atr;
}

int MW_Controller::getReaderMaxApduSize()
{
    return reader ? static_cast<int>(reader->apduLimit.size()) : 255;
}
int MW_Controller::getCardControllerType()
{
    return static_cast<int>(cardType);
}

int MW_Controller::getCardControllerCardChipType()
{
    if (!cardController) {
        MW_ERROR("Card is nullptr");
        return CardProfile::CHIP_DEFAULT;
    }
    return cardController->getCardChipType();
}

bool MW_Controller::isReaderWithPINPAD()
{
    if (!reader) {
        MW_ERROR("Reader is nullptr");
        return false;
    }
    return reader->isPinpad();
}

// ---- transmission ----

bool MW_Controller::pinpadCase()
{
    return reader && cardController && reader->isPinpad() && cardController->supportPinpad();
}

unsigned long MW_Controller::getMaxApduSize(bool sending)
{
    if (!reader || !cardController) return 255;
    long cc = cardController->getMaxApduSize(sending);
    unsigned long s = cc > 0 ? static_cast<unsigned long>(cc) : 255;
    if (reader->apduLimit.size() < s) s = static_cast<unsigned long>(reader->apduLimit.size());
    if (secureState != 0 && !pinpadCase() && s >= 32) s -= 32;
    return static_cast<unsigned long>(static_cast<int>(s));
}

long MW_Controller::checkResponseSWApdu(MW_Card::operation operation, MW_APDU& apdu)
{
    if (!cardController) {
        MW_FAIL(MW_LIB_ERROR_NO_CARD, "Card is nullptr");
    }
    return cardController->checkSW(operation, apdu);
}

long MW_Controller::failedApduSize(ApduSizeFailure why)
{
    MW_CALL(MW_LOG_CONTROLLER);
    if (!reader) {
        MW_FAIL(MW_LIB_ERROR_NO_READER, "Reader is nullptr");
    }
    MW_ApduLimit& limit = reader->apduLimit;
    const std::string name = reader->getReaderName();
    const unsigned long long m = limit.size();
    const MW_ApduLimit::Fall fall =
        limit.statusTooLong(why == APDU_SIZE_SHOWN ? MW_ApduLimit::Refusal::Shown : MW_ApduLimit::Refusal::Maybe);
    if (fall == MW_ApduLimit::Fall::Kept) {
        mwshared::connectionFailed(name);
        MW_ERROR("For %s is MAX APDU SIZE: %zu", name.c_str(), static_cast<size_t>(m));
        return MW_LIB_ERROR_GENERAL;
    }
    if (fall == MW_ApduLimit::Fall::NoLower) {
        mwshared::connectionFailed(name);
        MW_FAIL(MW_LIB_ERROR_GENERAL, "Failed set MAX supported APDU for %s", name.c_str());
    }
    storeApduSize();
    if (!limit.fixed()) {
        MW_INFO(MW_LOG_CONTROLLER, "Reader %s does not carry its APDU size %zu: learnt again from %zu", name.c_str(),
                static_cast<size_t>(m), static_cast<size_t>(limit.size()));
    } else {
        MW_INFO(MW_LOG_CONTROLLER, "Set reader MAX supported APDU size: %zu for %s", static_cast<size_t>(limit.size()),
                name.c_str());
    }
    return 0;
}

long MW_Controller::lowerUnansweredApduSize(unsigned long long demand)
{
    MW_ApduLimit& limit = reader->apduLimit;
    const std::string name = reader->getReaderName();
    const unsigned long long m = limit.size();
    const MW_ApduLimit::Miss miss = limit.unanswered(demand);
    storeApduSize();
    if (limit.stage() == MW_ApduLimit::Stage::Final) {
        MW_INFO(MW_LOG_CONTROLLER, "Set reader MAX supported APDU size: %zu for %s (unanswered twice)",
                static_cast<size_t>(limit.size()), name.c_str());
    } else {
        MW_INFO(MW_LOG_CONTROLLER, "Reader %s left an exchange of %zu bytes unanswered: %zu, tried again later",
                name.c_str(), static_cast<size_t>(demand), static_cast<size_t>(limit.size()));
    }
    if (miss == MW_ApduLimit::Miss::Lowered) return 0;
    MW_ERROR("APDU size %zu of %s is not above what it carried: kept", static_cast<size_t>(m), name.c_str());
    return MW_LIB_ERROR_GENERAL;
}

void MW_Controller::apduCarried(MW_APDU& apdu, MW_APDU& tx, bool wrapped)
{
    MW_ApduLimit& limit = reader->apduLimit;
    const bool inDoubt = limit.stage() == MW_ApduLimit::Stage::InDoubt;
    const unsigned long long bytes = std::max<unsigned long long>(static_cast<unsigned long long>(tx.encodedSize()),
                                                                  tx.responseData.size() + 2);
    // Reckoned as an unanswered one would be, from what it asked for, as far as the answer went.
    limit.carried(bytes, exchangeDemand(apdu, tx, wrapped, tx.responseData.size()));
    if (inDoubt && limit.stage() != MW_ApduLimit::Stage::InDoubt)
        MW_INFO(MW_LOG_CONTROLLER, "Reader %s carried %zu bytes, which went unanswered before",
                reader->getReaderName().c_str(), static_cast<size_t>(bytes));
    storeApduSize();
}

void MW_Controller::apduAccepted(long sent, size_t received)
{
    MW_ApduLimit& limit = reader->apduLimit;
    const std::string name = reader->getReaderName();
    const unsigned long long m = limit.size();
    const bool extended = limit.extended();
    MW_INFO(MW_LOG_CONTROLLER, "APDU SIZE: %zu | Max APDU SIZE: %zu", static_cast<size_t>(sent > 0 ? sent : 0),
            static_cast<size_t>(m));
    limit.accepted(sent > 0 ? static_cast<unsigned long long>(sent) : 0, received);
    if (!extended && limit.extended()) MW_INFO(MW_LOG_CONTROLLER, "Reader support Extended APDU: %s", name.c_str());
    if (limit.size() != m)
        MW_INFO(MW_LOG_CONTROLLER, "Change max reader supported APDU size: %zu => %zu for %s", static_cast<size_t>(m),
                static_cast<size_t>(limit.size()), name.c_str());
    if (limit.size() != m && limit.stage() == MW_ApduLimit::Stage::InDoubt &&
        limit.size() + MW_ApduLimit::kExchangeOverhead >= limit.unanswered())
        MW_INFO(MW_LOG_CONTROLLER, "Reader %s: %zu bytes went unanswered once; tried again at %zu", name.c_str(),
                static_cast<size_t>(limit.unanswered()), static_cast<size_t>(limit.size()));
    storeApduSize();
}

long MW_Controller::sendApdu(MW_APDU& apdu, bool secure, bool chaining)
{
    if (!reader) {
        MW_FAIL(MW_LIB_ERROR_NO_READER, "Reader is nullptr");
    }
    if (!cardController) {
        MW_FAIL(MW_LIB_ERROR_NO_CARD, "Card is nullptr");
    }
    if (cardChanged) {
        MW_FAIL(MW_LIB_ERROR_CARD_REMOVED, "Card was removed");
    }
    if (secure && deferredChannel != DEFERRED_NONE && channelSetupDepth == 0) openDeferredChannel();
    apdu.clearResponseData();
    apdu.setSW1(0);
    apdu.setSW2(0);
    apdu.log(false, false, false);
    if (chaining && static_cast<unsigned long long>(apdu.encodedSize()) > reader->apduLimit.size()) {
        // Parts of one command go under the transaction.
        nextAlone = false;
        return sendChained(apdu, secure);
    }
    return sendSingle(apdu, secure);
}

long MW_Controller::sendChained(MW_APDU& apdu, bool secure)
{
    unsigned long chunk = getMaxApduSize(false);
    chunk = chunk > 1 ? chunk - 1 : 1;
    // Every part must itself fit the reader: header, Lc, Le and, with a channel
    // open, the secure-messaging objects.
    const unsigned long long room = reader->apduLimit.size();
    const unsigned long long overhead = 10 + (secureState != 0 && !pinpadCase() ? 32 : 0);
    if (room > overhead && chunk > room - overhead) chunk = static_cast<unsigned long>(room - overhead);
    std::vector<MW_APDU> parts = apdu.commandChain(chunk);
    long r = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
        MW_APDU part(parts[i]);
        r = sendApdu(part, secure, false);
        if (r != 0) break;
        apdu.setSW1(part.SW1);
        apdu.setSW2(part.SW2);
        apdu.setResponseData(part.responseData);
        // A part that is not accepted ends the chain: the rest would be read by
        // the card as new commands.
        if (i + 1 < parts.size() && !(part.SW1 == 0x90 && part.SW2 == 0x00)) break;
    }
    if (apdu.SW1 == 0x68 && apdu.SW2 == 0x84) {
        MW_ERROR("Command chaining is not supported");
        return sendApdu(apdu, secure, false);
    }
    return r;
}

long MW_Controller::sendSingle(MW_APDU& apdu, bool secure)
{
    const bool keeps = keepsCardState(apdu);
    // A PIN's state asked (VERIFY without data) is answered with its tries: a query
    // that changed nothing.
    const bool stateQuery = apdu.INS == 0x20 && apdu.P1 == 0x00 && apdu.data.empty();
    const long r = exchangeSingle(apdu, secure);
    const bool accepted = (apdu.SW1 == 0x90 && apdu.SW2 == 0x00) || apdu.SW1 == 0x61 ||
                          (stateQuery && apdu.SW1 == 0x63 && (apdu.SW2 & 0xF0) == 0xC0);
    if (r != 0 || !keeps || !accepted) ++stateEpoch;
    // A PIN given to the card (VERIFY, CHANGE REFERENCE DATA, RESET RETRY COUNTER with
    // data), whatever the card made of it.
    const bool pinCommand = apdu.INS == 0x20 || apdu.INS == 0x24 || apdu.INS == 0x2C;
    if (r == 0 && pinCommand && !apdu.data.empty()) pinReachedCard();
    return r;
}

long MW_Controller::exchangeSingle(MW_APDU& apdu, bool secure)
{
    // In a deferred hold only a command sent alone (and the rounds of its answer) go
    // without the reader transaction; any other begins it first.
    const bool alone = transactionDeferred && (nextAlone || sendingAlone);
    nextAlone = false;
    if (transactionDeferred && !alone) {
        if (long b = beginDeferredTransaction()) return b;
    }
    const bool byReader = pinpadCase();
    if (secure && channelWanted && secureState == 0 && !byReader && channelSetupDepth == 0) {
        // The card's channel should be open but is not: nothing goes out unprotected.
        MW_FAIL(MW_LIB_ERROR_APDU_STATUS_NOT_SATISFIED, "Secure connection is not established");
    }
    MW_APDU tx(apdu);
    const bool wrap = secureState != 0 && secure && !byReader;
    if (wrap) {
        long e = cardController->encryptApdu(tx);
        if (e == MW_SM_ERROR_SSC_EMPTY || e == MW_SM_ERROR_SESSION_KEY_EMPTY) {
            // The session was wiped (an earlier answer failed its check): the
            // channel is lost, and the operation's retransmission restores it.
            MW_ERROR("Cannot encrypt APDU | %s", mwErrorName(e, MW_ErrorDomain::SecureMessaging));
            channelLost();
            MW_FAIL(MW_LIB_ERROR_APDU_STATUS_NOT_SATISFIED, "Secure connection is not established");
        }
        if (e != 0) MW_FAIL(e, "Cannot encrypt APDU");
        tx.log(false, true, false);
    }
    MW_ReaderTransaction transaction(*this);
    long r = transaction.status();
    if (r != 0) {
        MW_ERROR("Reader cannot lock | %s", mwErrorName(r));
        long gone = r == MW_LIB_ERROR_GENERAL ? 0 : cardGoneCode(r, true);
        return gone ? gone : r;
    }
    // The rounds of the answer (GET RESPONSE, a resend with the right Le) go as the
    // command went.
    FlagScope aloneScope(sendingAlone, alone);
    ++cardCommands;
    int s = reader->sendAPDU(tx);
    if (s == MW_READER_ERROR_CARD_HELD && alone) {
        // Another program holds the card: its transaction is waited for, and the
        // command goes under ours. The card did not see it, so it goes as it is,
        // unless the card was reset meanwhile (then its session keys are gone).
        const uint64_t before = stateEpoch;
        if (long b = beginDeferredTransaction()) return b;
        s = stateEpoch == before ? reader->sendAPDU(tx) : MW_READER_ERROR_CARD_RESET;
    }
    r = transaction.release();
    if (r != 0 && s == 0) {
        MW_FAIL(r, "Reader cannot unlock");
    }
    if (s != 0) {
        MW_FAIL(exchangeFailed(s, apdu, tx, alone, wrap), "Controller cannot send APDU");
    }
    const long sent = tx.encodedSize();
    apduSizeLowered = false;
    failedUnanswered = false;
    // What the reader carried: the command, unless its length was refused, and the
    // answer's first piece (the rest of a 61xx answer comes in exchanges of its own).
    if (!(tx.SW1 == 0x67 && tx.SW2 == 0x00)) apduCarried(apdu, tx, wrap);
    if (tx.SW1 == 0x6C && !wrap && apdu.Le >= 0 && !resendingWithLe) {
        // Wrong Le: the card names the length it has; ask again with it once.
        MW_APDU again(apdu);
        again.setLe(tx.SW2 == 0 ? 256 : tx.SW2);
        resendingWithLe = true;
        long rr = sendSingle(again, secure);
        resendingWithLe = false;
        apdu.setResponseData(again.responseData);
        apdu.setSW1(again.SW1);
        apdu.setSW2(again.SW2);
        return rr;
    }
    if (tx.SW1 == 0x61 && !fetchingResponse) {
        long g = fetchPendingResponse(tx, wrap);
        if (g != 0) return g;
    }
    long result = 0;
    if (wrap && tx.SW1 != 0 && !tx.responseData.empty()) {
        tx.log(true, true, false);
        long d = cardController->decryptApdu(tx, apdu);
        if (d != 0) {
            // Nothing of an answer that failed its check is passed on; the session
            // is wiped with it, so the channel counts as lost.
            MW_ERROR("Cannot decrypt APDU %ld", d);
            apdu.clearResponseData();
            apdu.setSW1(0);
            apdu.setSW2(0);
            channelLost();
            result = MW_LIB_ERROR_APDU_STATUS_NOT_SATISFIED;
        }
    } else if (wrap && tx.SW1 == 0x90 && tx.SW2 == 0x00) {
        // Success must come protected over an open channel.
        MW_ERROR("Response is not protected");
        apdu.setSW1(0);
        apdu.setSW2(0);
        return MW_LIB_ERROR_APDU_STATUS_NOT_SATISFIED;
    } else {
        apdu.setSW1(tx.SW1);
        apdu.setSW2(tx.SW2);
        apdu.setResponseData(tx.responseData);
    }
    if (result == 0) apdu.log(true, false, false);
    lastSW1 = apdu.SW1;
    lastSW2 = apdu.SW2;
    lastData = apdu.responseData;
    if (apdu.SW1 == 0x6F && apdu.SW2 == 0x00) {
        MW_ERROR("APDU SIZE: %zu | Max APDU SIZE: %zu", static_cast<size_t>(apdu.encodedSize()),
                 static_cast<size_t>(reader->apduLimit.size()));
        MW_ERROR("Card return | General error");
        mwshared::connectionFailed(reader->getReaderName());
    } else if (!reader->apduLimit.fixed() && apdu.SW1 == 0x90 && apdu.SW2 == 0x00) {
        apduAccepted(sent, apdu.responseData.size());
    }
    return result;
}

unsigned long long MW_Controller::exchangeDemand(MW_APDU& apdu, MW_APDU& tx, bool wrapped, size_t answered)
{
    const unsigned long long asked = apdu.Le < 0    ? 0
                                     : apdu.Le == 0 ? (apdu.extended ? 65536 : 256)
                                                    : static_cast<unsigned long long>(apdu.Le);
    return MW_ApduLimit::demand(static_cast<unsigned long long>(tx.encodedSize()),
                                std::min<unsigned long long>(asked, answered), wrapped);
}

long MW_Controller::exchangeFailed(int readerCode, MW_APDU& apdu, MW_APDU& tx, bool alone, bool wrapped)
{
    // A reset under the transaction, no answer at all, or a transmission error while
    // the card stays in the reader is what a reader does with an exchange past its
    // buffer, and what a passing fault (a card pulled and put back, an answer lost)
    // does with any. Only an exchange larger than a short one and than any this process
    // has carried can be the size's: the size is lowered (and stored) before the
    // operation's retransmission repeats the exchange. A card that went is no fault of
    // the size: nothing is lowered.
    const unsigned long long demand = exchangeDemand(apdu, tx, wrapped);
    const bool sizeSuspect = reader->apduLimit.counts(demand);
    apduSizeLowered = false;
    failedUnanswered = true;
    if (readerCode == MW_READER_ERROR_CARD_RESET) {
        cardWasReset();
        // Under the transaction a reset comes from the command itself (a reader that
        // cannot carry its size); a command sent alone met another program's reset.
        // The reader has connected to the card again.
        if (!alone && sizeSuspect) apduSizeLowered = lowerUnansweredApduSize(demand) == 0;
        return MW_LIB_ERROR_CARD_RESET;
    }
    if (readerCode == MW_READER_ERROR_NO_ANSWER) {
        // The reader kept the command and the card gave nothing back, and it could not be
        // connected again (a card taken out shows as its absence instead): the reader may
        // report it gone for a moment (it went mute). The size is lowered all the same;
        // the card is not waited for: what comes into the reader is the card the module
        // sees come, maybe another one.
        cardWasReset();
        if (sizeSuspect) apduSizeLowered = lowerUnansweredApduSize(demand) == 0;
        const long gone = cardGoneCode(readerCode, false);
        return gone ? gone : MW_LIB_ERROR_CARD_RESET;
    }
    if (long gone = cardGoneCode(readerCode, false)) return gone;
    if ((readerCode == MW_READER_ERROR_TRANSMIT || readerCode == MW_READER_ERROR_TIMEOUT) && sizeSuspect) {
        // What the card made of the command is unknown: its selection and session too.
        cardWasReset();
        apduSizeLowered = lowerUnansweredApduSize(demand) == 0;
        return MW_LIB_ERROR_CARD_RESET;
    }
    return readerCode;
}

// Bounds of one answer fetched piece by piece: the longest extended answer with
// room for the secure-messaging objects, and as many GET RESPONSE rounds as it
// takes in one-byte pieces would be far more than any card needs.
static constexpr size_t kMaxPendingLength = 65536 + 256;
static constexpr int kMaxPendingRounds = 512;

long MW_Controller::fetchPendingResponse(MW_APDU& tx, bool wrapped)
{
    tx.log(true, wrapped, false);
    // The GET RESPONSE exchanges below come back here with 61xx untouched: this
    // loop, not a nested call, fetches the next piece.
    fetchingResponse = true;
    int rounds = 0;
    long result = 0;
    while (tx.SW1 == 0x61) {
        if (++rounds > kMaxPendingRounds || tx.responseData.size() > kMaxPendingLength) {
            MW_ERROR("Response does not end | rounds: %i | size: %zu | %s", rounds - 1, tx.responseData.size(),
                     mwErrorName(MW_LIB_ERROR_RESPONSE_TOO_LONG));
            result = MW_LIB_ERROR_RESPONSE_TOO_LONG;
            break;
        }
        SecureVector<uint8_t> rest;
        lastSW1 = lastSW2 = 0;
        lastData.clear();
        long g = cardController->getResponse(rest, tx.SW2);
        if (g != 0 && lastSW1 == 0) {
            MW_ERROR("Controller cannot get response APDU | %s", mwErrorName(g));
            result = g;
            break;
        }
        // A GET RESPONSE that ended with a warning or an error still answered: its
        // data and status word are the caller's to judge.
        tx.appendResponseData(g == 0 ? rest : lastData);
        // The status word is the one the last GET RESPONSE really ended with.
        tx.setSW1(lastSW1);
        tx.setSW2(lastSW2);
    }
    fetchingResponse = false;
    if (result != 0) {
        tx.clearResponseData();
        tx.setSW1(0);
        tx.setSW2(0);
    }
    return result;
}

void MW_Controller::channelLost()
{
    ++stateEpoch;
    if (secureState & (SECURE_STATE_PASSWORD | SECURE_STATE_NO_PASSWORD)) channelWanted = true;
    secureState &= ~(SECURE_STATE_PASSWORD | SECURE_STATE_NO_PASSWORD);
}

void MW_Controller::pinReachedCard()
{
    if (reader) reader->apduLimit.pinReachedCard();
}

void MW_Controller::cardWasReset()
{
    ++stateEpoch;
    if (reader) reader->apduLimit.cardReset();
    if (cardController) cardController->forgetSelection();
    channelLost();
}

// ---- retransmission ----

// A selection the card refused: it is tried again after a reconnection.
static bool selectionRejected(long r)
{
    return r == MW_LIB_ERROR_INVALID_PARAMETER || r == MW_LIB_ERROR_APPLET_SELECT_FAILED;
}

long MW_Controller::retransmit(long code, bool forSelect, const char* function, int line)
{
    const bool rejected = forSelect && selectionRejected(code);
    // A selection keeps the card's code when it gives up, the other operations -1701.
    const long givenUp = forSelect ? code : MW_LIB_ERROR_APDU_STATUS_NOT_SATISFIED;
    ++retransmitCount;
    const bool lowered = apduSizeLowered;
    apduSizeLowered = false;
    if (retransmitCount == 2) {
        MW_LoggerC::log(function, mwTraceSource_.name, line, MW_LOG_ERROR, "Second retransmit");
        // An exchange left unanswered has had its size judged where it failed.
        if (!rejected && !lowered && !failedUnanswered && failedApduSize() != 0) {
            if (retransmitDepth <= 1) retransmitCount = 0;
            return givenUp;
        }
    } else {
        MW_LoggerC::log(function, mwTraceSource_.name, line, MW_LOG_CONTROLLER | MW_LOG_INFO, "First retransit");
    }
    long rs = 0;
    if (rejected) {
        std::this_thread::sleep_for(std::chrono::milliseconds(selectRetryDelayMs));
        rs = reconnectReader();
    } else if (secureState != 0 || channelWanted) {
        // A card with no channel has nothing to restore; one whose channel should
        // be open is not asked again until the channel is back.
        rs = restoreSecureConnection();
    }
    if (rs != 0) {
        MW_LoggerC::logf(function, mwTraceSource_.name, line, MW_LOG_ERROR, "Restore SM failed | %ld", rs);
        if (retransmitDepth <= 1) retransmitCount = 0;
        return givenUp;
    }
    return 0;
}

long MW_Controller::retransmitted(long code, bool forSelect, const char* function, int line,
                                  const std::function<long()>& repeat)
{
    const bool due = isTransmissionFailure(code) || (forSelect && selectionRejected(code));
    if (!due || !retransmitEnabled || retransmitCount > 1) return code;
    // The repeated operation may fail inside again and come back here: the tries
    // are counted for the outermost operation, so a card that keeps failing ends
    // the operation after the second try instead of starting the count anew.
    ++retransmitDepth;
    long r = retransmit(code, forSelect, function, line);
    if (r == 0) r = repeat();
    if (--retransmitDepth == 0) retransmitCount = 0;
    return r;
}

// ---- file access ----

long MW_Controller::select(const std::vector<uint8_t>& fid, unsigned long* fileSize, const std::vector<uint8_t>& aid,
                           bool force)
{
    MW_CALL(MW_LOG_CONTROLLER);
    if (!reader) {
        MW_FAIL(MW_LIB_ERROR_NO_READER, "Reader is nullptr");
    }
    if (!cardController) {
        MW_FAIL(MW_LIB_ERROR_NO_CARD, "Card is nullptr");
    }
    if (aid.empty() && (fid.size() < 2 || fid.size() % 2)) {
        MW_FAIL(MW_LIB_ERROR_WRONG_FID_LENGTH, "Wrong FID length");
    }
    MW_ReaderTransaction transaction(*this);
    long r = transaction.status();
    if (r != 0) {
        MW_FAIL(r, "Reader cannot lock");
    }
    std::vector<uint8_t> path = fid;
    if (!aid.empty() && aid == fid) {
        path.clear();
        force = true;
    }
    long result = cardController->select(aid, path, force, fileSize);
    if (selectionRejected(result) && retransmitEnabled && retransmitCount <= 1)
        MW_ERROR("Error selecting path fid: %s | aid: %s", mwHexText(fid).c_str(), mwHexText(aid).c_str());
    result = retransmitted(result, true, __FUNCTION__, __LINE__, [&] { return select(fid, fileSize, aid, true); });
    r = transaction.release();
    if (r != 0) {
        MW_FAIL(r, "Reader cannot unlock");
    }
    MW_RETURN(MW_LOG_CONTROLLER, result);
}

long MW_Controller::fileFrame(const char* function, int line, const bytes* fid)
{
    if (long r = channelFrame(function, line)) return r;
    if (cardChanged) {
        ::mwtrace::logFailure(function, mwTraceSource_, line, MW_LIB_ERROR_CARD_REMOVED, "Card was removed");
        return MW_LIB_ERROR_CARD_REMOVED;
    }
    if (fid && fid->size() < 2) {
        ::mwtrace::logFailure(function, mwTraceSource_, line, MW_LIB_ERROR_WRONG_FID_LENGTH, "Wrong FID length");
        return MW_LIB_ERROR_WRONG_FID_LENGTH;
    }
    MW_ReaderTransaction transaction(*this);
    long r = transaction.status();
    if (r != 0) {
        long gone = r == MW_LIB_ERROR_GENERAL ? 0 : cardGoneCode(r, true);
        ::mwtrace::logFailure(function, mwTraceSource_, line, gone ? gone : r, "Reader cannot lock");
        return gone ? gone : r;
    }
    // Cached contents belong to the card they were read from.
    if (!sameCardInReader()) {
        cardChanged = true;
        ::mwtrace::logFailure(function, mwTraceSource_, line, MW_LIB_ERROR_CARD_REMOVED, "Card was changed");
        return MW_LIB_ERROR_CARD_REMOVED;
    }
    transaction.keep();  // the caller's operation releases it
    return 0;
}

long MW_Controller::endFrame(const char* function, int line, long result)
{
    MW_ReaderTransaction transaction(*this, std::adopt_lock);
    return endFrame(function, line, result, transaction);
}

long MW_Controller::endFrame(const char* function, int line, long result, MW_ReaderTransaction& transaction)
{
    long r = transaction.release();
    if (r != 0) {
        ::mwtrace::logFailure(function, mwTraceSource_, line, r, "Reader cannot unlock");
        return r;
    }
    return ::mwtrace::returned(function, mwTraceSource_, line, MW_LOG_CONTROLLER, result);
}

long MW_Controller::read(std::vector<uint8_t>& out, const std::vector<uint8_t>& aid, const std::vector<uint8_t>& fid,
                         unsigned long offset, unsigned long length, unsigned long* fileSize, bool forceSelect,
                         bool selectFile, read_mode mode, std::vector<uint8_t> tag)
{
    MW_CALL(MW_LOG_CONTROLLER);
    out.clear();
    sharedCacheStatus = 0;
    long r = fileFrame(__FUNCTION__, __LINE__, &fid);
    if (r != 0) return r;
    MW_ReaderTransaction transaction(*this, std::adopt_lock);
    r = readLocked(out, aid, fid, offset, length, fileSize, forceSelect, selectFile, mode, tag);
    return endFrame(__FUNCTION__, __LINE__, r, transaction);
}

long MW_Controller::readLocked(std::vector<uint8_t>& out, const bytes& aid, const bytes& fid, unsigned long offset,
                               unsigned long length, unsigned long* fileSize, bool forceSelect, bool selectFile,
                               read_mode mode, const bytes& tag)
{
    bytes key = aid;
    key.insert(key.end(), fid.begin(), fid.end());
    const std::string rid = getCacheId();
    MW_CardObjects& memory = cardController->getCardObjects();

    int sharedLookup = -1;
    MW_CardObject cached = memory.getObject(MW_CardObject::TYPE_FILE, fid, {}, aid);
    if (cached.type == MW_CardObject::TYPE_FILE) {
        if (cached.covers(offset, length)) {
            const std::vector<uint8_t> content = cached.content.dataVector();
            out = slice(content, offset - cached.start, length);
            if (fileSize) *fileSize = static_cast<unsigned long>(content.size());
            MW_INFO(MW_LOG_CONTROLLER, "Read file from Core Cache | size:%zu idx:%lu _count:%lu ", out.size(), offset,
                    length);
            return 0;
        }
    } else if (mode == READ_MODE_CACHE && !mwshared::isDisable() && !freshFileReads) {
        SecureVector<unsigned char> value;
        sharedLookup = mwshared::get(rid, sv(key), value);
        if (sharedLookup != 0) {
            MW_INFO(MW_LOG_CONTROLLER, "Cannot read file from cache | %i", sharedLookup);
        } else if (value.size() >= static_cast<size_t>(offset) + length) {
            const std::vector<uint8_t> whole = value.toVector();
            out = slice(whole, offset, length);
            if (fileSize) *fileSize = static_cast<unsigned long>(whole.size());
            if (constantObjectsCache)
                memory.addObjects(MW_CardObject::TYPE_FILE, fid, {}, aid, MW_Bytes(whole), 0, true);
            return 0;
        }
    }

    bool wholeFile = mode == READ_MODE_CACHE && !mwshared::isDisable();
    std::vector<uint8_t> buffer;
    unsigned long reported = 0;
    bool selected = false;
    long r;
    if (mode == READ_MODE_CARD) {
        r = cardController->readEx(buffer, aid, fid, offset, forceSelect, selectFile, tag);
    } else {
        if (forceSelect || fileSize || selectFile || wholeFile) {
            const bytes target = (wholeFile || selectFile) ? fid : bytes();
            r = select(target, &reported, aid, forceSelect);
            if (r != 0) {
                MW_ERROR("Cannot select file path");
                return r;
            }
            selected = true;
            // READ BINARY reaches no offset past 32767: a longer file is never read whole,
            // the store or not; its range is read alone (and not kept in the store).
            if (wholeFile && reported > kReadBinaryReach) wholeFile = false;
        }
        // Without the shared cache, a range from the start of a small file selected for
        // it that the file goes on past is read whole into memory: the ranges asked for
        // after it (the directories one key file holds one after the other) need no
        // SELECT and READ BINARY of their own, and the answers teach the reader's size.
        // The caller asked for the range only: a whole read that fails (a card that
        // answers less than the reader's size, a file that ends early) changes nothing
        // the range alone would not, and the range is read alone after it.
        if (!wholeFile && selected && mode == READ_MODE_CACHE && constantObjectsCache && selectFile && offset == 0 &&
            length != 0 && reported > length && reported <= kReadAheadLimit && !readAheadFailed) {
            {
                FlagScope ahead(inReadAhead, true);
                r = cardController->read(buffer, 0, reported);
            }
            if (r != 0) {
                MW_INFO(MW_LOG_CONTROLLER, "The whole file was not read (%s): the range alone from now on",
                        mwErrorName(r));
                readAheadFailed = true;
                return readLocked(out, aid, fid, offset, length, fileSize, forceSelect, selectFile, mode, tag);
            }
            wholeFile = true;
        } else {
            const unsigned long start = wholeFile ? 0 : offset;
            const unsigned long asked = wholeFile ? 0 : length;
            // What the file holds from the start on bounds the count.
            unsigned long count = asked;
            if (selected && reported != 0) {
                const unsigned long left = reported > start ? reported - start : 0;
                if (left != 0) count = asked == 0 ? left : (asked < left ? asked : left);
            }
            r = cardController->read(buffer, start, count);
        }
    }
    if (retransmitDue(r))
        return retransmitted(r, false, __FUNCTION__, __LINE__,
                             [&] { return read(out, aid, fid, offset, length, fileSize, true, true, mode, tag); });
    if (fileSize) *fileSize = mode == READ_MODE_CARD ? 0 : reported;
    if (r != 0) {
        out = buffer;
        return r;
    }
    long result = 0;
    unsigned long memStart = offset;
    // A run reaches the end of the file only when the file's size says so: a
    // tagged read holds one element, and a read "to the end" without a known size
    // may have stopped at one answer's length.
    bool memToEnd = mode == READ_MODE_CACHE && length == 0 && selected && reported != 0 &&
                    static_cast<unsigned long long>(offset) + buffer.size() >= reported;
    if (wholeFile) {
        if (!mwshared::isDisable() && (sharedLookup == MW_CACHE_NOT_FOUND || sharedLookup == -1)) {
            // The card was read all the same: a copy the cache did not take is
            // reported apart, not as a failed read. The copy is queued: the files of
            // one reading go to the store together once it is over.
            int s = mwshared::setLater(rid, sv(key), sv(buffer));
            if (s != 0) {
                MW_ERROR("Cannot set file to cache | %i", s);
                sharedCacheStatus = s;
            }
        }
        if (offset <= buffer.size()) {
            out = slice(buffer, offset, length);
        } else {
            out.clear();
            MW_ERROR("Index to read is to big");
            result = MW_LIB_ERROR_INVALID_PARAMETER;
        }
        memStart = 0;
        memToEnd = true;
    } else {
        out = buffer;
    }
    if (constantObjectsCache && result == 0)
        memory.addObjects(MW_CardObject::TYPE_FILE, fid, {}, aid, MW_Bytes(buffer), memStart, memToEnd);
    MW_LoggerC::file(__FUNCTION__, __LINE__, MW_LOG_CONTROLLER | MW_LOG_DETAIL, fid, offset, out, false);
    MW_INFO(MW_LOG_CONTROLLER, "Read reponse size | %zu", out.size());
    return result;
}

long MW_Controller::update(std::vector<uint8_t>& data, const std::vector<uint8_t>& aid, const std::vector<uint8_t>& fid,
                           unsigned long offset, bool forceSelect, bool selectFile)
{
    MW_CALL(MW_LOG_CONTROLLER);
    sharedCacheStatus = 0;
    long r = fileFrame(__FUNCTION__, __LINE__, &fid);
    if (r != 0) return r;
    MW_ReaderTransaction transaction(*this, std::adopt_lock);
    if (forceSelect || selectFile) {
        unsigned long size = 0;
        r = select(selectFile ? fid : bytes(), &size, aid, forceSelect);
        if (r != 0) {
            transaction.release();
            MW_FAIL(r, "Cannot select file path");
        }
        if (size != 0 && offset + data.size() > size) {
            transaction.release();
            MW_FAIL(MW_LIB_ERROR_DATA_TOO_BIG, "Filesize is to small, index is to big");
        }
    }
    MW_LoggerC::file(__FUNCTION__, __LINE__, MW_LOG_CONTROLLER | MW_LOG_DETAIL, fid, offset, data, false);
    long result = cardController->update(data, offset);
    // Even a write that failed part-way may have changed the file on the card.
    const std::vector<bytes> names = namesOfFile(aid, fid);
    forgetInMemory(names, fid);
    r = transaction.release();
    if (r != 0) {
        MW_ERROR("Reader cannot unlock | %s", mwErrorName(r));
        result = r;
    }
    if (retransmitDue(result))
        return retransmitted(result, false, __FUNCTION__, __LINE__,
                             [&] { return update(data, aid, fid, offset, forceSelect, selectFile); });
    result = forgetShared(names, fid, result);
    MW_RETURN(MW_LOG_CONTROLLER, result);
}

std::vector<bytes> MW_Controller::namesOfFile(const bytes& aid, const bytes& fid)
{
    std::vector<bytes> names{aid};
    if (!aid.empty()) {
        // Read without an application while this one was the current one.
        names.emplace_back();
    } else if (!cardController->getCurrentAID().empty()) {
        // Named without its application: the current one's.
        names.push_back(cardController->getCurrentAID());
    } else {
        // Which application is current is not known: any of them may hold it.
        for (const bytes& a : cardController->getCardObjects().applicationsOf(MW_CardObject::TYPE_FILE, fid))
            if (!a.empty()) names.push_back(a);
    }
    return names;
}

void MW_Controller::forgetInMemory(const std::vector<bytes>& names, const bytes& fid)
{
    for (const bytes& name : names)
        cardController->getCardObjects().removeObjects(MW_CardObject::TYPE_FILE, fid, {}, name);
}

long MW_Controller::forgetShared(const std::vector<bytes>& names, const bytes& fid, long result)
{
    if (mwshared::isDisable()) return result;
    for (const bytes& name : names) {
        bytes key = name;
        key.insert(key.end(), fid.begin(), fid.end());
        int s = mwshared::remove(getCacheId(), sv(key));
        if (s != 0) {
            MW_ERROR("Cannot remove file from cache | %i", s);
            sharedCacheStatus = s;
        }
    }
    return result;
}

long MW_Controller::createFile(const bytes& aid, const bytes& fid, int size, container_ptr container, bool flag,
                               unsigned char option, bool selectAid, bool selectParent)
{
    MW_CALL(MW_LOG_CONTROLLER);
    long r = fileFrame(__FUNCTION__, __LINE__, &fid);
    if (r != 0) return r;
    MW_ReaderTransaction transaction(*this, std::adopt_lock);
    const bytes newId(fid.end() - 2, fid.end());
    const bytes parent(fid.begin(), fid.end() - 2);
    if (selectAid || selectParent) {
        r = select(selectParent ? parent : bytes(), nullptr, aid, selectAid);
        if (r != 0) {
            MW_ERROR("Cannot select file path");
            return endFrame(__FUNCTION__, __LINE__, r, transaction);
        }
    }
    if (select(newId, nullptr, bytes(), false) == 0) {
        MW_ERROR("Cannot select file path");
        return endFrame(__FUNCTION__, __LINE__, MW_LIB_ERROR_FILE_EXISTS, transaction);
    }
    r = cardController->createFile(newId, size, container, flag, option);
    // A copy of a file of that name that another program deleted is not the new file.
    if (r == 0) forgetInMemory(namesOfFile(aid, fid), fid);
    return endFrame(__FUNCTION__, __LINE__, r, transaction);
}

long MW_Controller::deleteFile(const bytes& aid, const bytes& fid, bool selectAid, bool selectFile)
{
    MW_CALL(MW_LOG_CONTROLLER);
    sharedCacheStatus = 0;
    long r = fileFrame(__FUNCTION__, __LINE__, &fid);
    if (r != 0) return r;
    MW_ReaderTransaction transaction(*this, std::adopt_lock);
    if (selectAid || selectFile) {
        r = select(selectFile ? fid : bytes(), nullptr, aid, selectAid);
        if (r != 0) {
            MW_ERROR("Cannot select file path");
            return endFrame(__FUNCTION__, __LINE__, r, transaction);
        }
    }
    long result = cardController->deleteFile();
    const std::vector<bytes> names = namesOfFile(aid, fid);
    forgetInMemory(names, fid);
    r = transaction.release();
    if (r != 0) {
        MW_ERROR("Reader cannot unlock | %s", mwErrorName(r));
        result = r;
    }
    result = forgetShared(names, fid, result);
    MW_RETURN(MW_LOG_CONTROLLER, result);
}

long MW_Controller::getSerialNumber(bytes& out)
{
    MW_CALL(MW_LOG_CONTROLLER);
    long r = fileFrame(__FUNCTION__, __LINE__, nullptr);
    if (r != 0) return r;
    MW_ReaderTransaction transaction(*this, std::adopt_lock);
    r = cardController->getSerialNumber(out);
    return endFrame(__FUNCTION__, __LINE__, r, transaction);
}

// ---- secure connection ----

long MW_Controller::mapReaderPaceResult(int r)
{
    switch (r) {
        case 0: return 0;
        case MW_READER_ERROR_PACE_DENIED: return MW_LIB_ERROR_APDU_STATUS_NOT_SATISFIED;
        case MW_READER_ERROR_PIN_LENGTH: return MW_LIB_ERROR_WRONG_PIN_LENGTH;
        case MW_READER_ERROR_PIN_MISMATCH: return MW_LIB_ERROR_PIN_MISMATCH;
        case MW_READER_ERROR_TIMEOUT: return MW_LIB_ERROR_PINPAD_TIMEOUT;
        case MW_READER_ERROR_CANCELLED: return MW_LIB_ERROR_PINPAD_CANCELLED;
        case MW_READER_ERROR_NO_CARD: return MW_LIB_ERROR_NO_CARD;
        case MW_READER_ERROR_CARD_REMOVED: return MW_LIB_ERROR_CARD_REMOVED;
        case MW_READER_ERROR_PACE_STEP: return MW_LIB_ERROR_WRONG_PIN;
        default: MW_ERROR("Unknown result from reader | %i", r); return MW_LIB_ERROR_GENERAL;
    }
}

// The mutex could not be taken inside a reader transaction: the transaction ends,
// and its own failure is told first.
long MW_Controller::controllerLockFailed(MW_ReaderTransaction& transaction)
{
    long u = transaction.release();
    if (u != 0) {
        MW_FAIL(u, "Reader cannot unlock");
    }
    MW_FAIL(MW_LIB_ERROR_GENERAL, "Controller cannot lock");
}

long MW_Controller::channelFrame(const char* function, int line)
{
    if (!reader) {
        ::mwtrace::logFailure(function, mwTraceSource_, line, MW_LIB_ERROR_NO_READER, "Reader is nullptr");
        return MW_LIB_ERROR_NO_READER;
    }
    if (!cardController) {
        ::mwtrace::logFailure(function, mwTraceSource_, line, MW_LIB_ERROR_NO_CARD, "Card is nullptr");
        return MW_LIB_ERROR_NO_CARD;
    }
    return 0;
}

long MW_Controller::readerLockFrame(const char* function, int line)
{
    long r = lockReader();
    if (r != 0) ::mwtrace::logFailure(function, mwTraceSource_, line, r, "Reader cannot lock");
    return r;
}

long MW_Controller::lockedChannelFrame(const char* function, int line)
{
    long r = channelFrame(function, line);
    if (r != 0) return r;
    return readerLockFrame(function, line);
}

void MW_Controller::setSecureConnectionPassword(SecureVector<unsigned char> password, const DRIVER::TYPE_PASSWORD& type)
{
    if (password.empty()) return;
    securePassword.clear();
    securePassword = password;
    securePasswordType = type;
    password.clear();
}

long MW_Controller::performSecureConnection(SecureVector<unsigned char> password, const DRIVER::TYPE_PASSWORD& type)
{
    MW_CALL(MW_LOG_CONTROLLER);
    long r = channelFrame(__FUNCTION__, __LINE__);
    if (r != 0) return r;
    if (password.empty() && !allowPinPadPassword) {
        MW_FAIL(MW_LIB_ERROR_EMPTY_PASSWORD, "Password is empty and disable Secure Connection Pin Pad");
    }
    deferredChannel = DEFERRED_NONE;
    r = readerLockFrame(__FUNCTION__, __LINE__);
    if (r != 0) return r;
    MW_ReaderTransaction transaction(*this, std::adopt_lock);
    long result;
    {
        DepthScope setup(channelSetupDepth);
        if (pinpadCase()) {
            result = select({0x3F, 0x00}, nullptr, {}, false);
            if (result != 0) {
                MW_ERROR("Cannot select 3F 00");
            } else {
                MutexGuard hold(*this);
                if (!hold.owns()) return controllerLockFailed(transaction);
                SecureVector<unsigned char> copy(password);
                int rr = reader->performSecureConnection(copy, static_cast<int>(type));
                copy.clear();
                result = mapReaderPaceResult(rr);
            }
        } else {
            result = cardController->performSecureConnection(password, type);
        }
    }
    long u = transaction.release();
    if (result == 0 && u != 0) result = u;
    if (result != 0) {
        secureState &= ~SECURE_STATE_PASSWORD;
        wipePassword();
        securePasswordType = cardController->getDefaulTypePassword();
        MW_FAIL(result, "Cannot perform Secure Connection");
    }
    securePassword = password;
    securePasswordType = type;
    cardController->setSecureConnectionPassword(password, type);
    const std::string name = reader->getReaderName();
    if (mwshared::existPassword(name, false) == MW_CACHE_NOT_FOUND && type == DRIVER::PASSWORD_CAN)
        mwshared::setPassword(name, password, false);
    password.clear();
    secureState |= SECURE_STATE_PASSWORD;
    channelWanted = true;
    MW_RETURN(MW_LOG_CONTROLLER, 0);
}

long MW_Controller::performSecureConnection()
{
    MW_CALL(MW_LOG_CONTROLLER);
    long r = lockedChannelFrame(__FUNCTION__, __LINE__);
    if (r != 0) return r;
    deferredChannel = DEFERRED_NONE;
    MW_ReaderTransaction transaction(*this, std::adopt_lock);
    long result;
    {
        DepthScope setup(channelSetupDepth);
        result = cardController->performSecureConnection();
    }
    long u = transaction.release();
    if (result == 0 && u != 0) result = u;
    wipePassword();
    securePasswordType = cardController->getDefaulTypePassword();
    if (result != 0) {
        secureState &= ~SECURE_STATE_NO_PASSWORD;
        MW_FAIL(result, "Cannot perform Secure Connection");
    }
    secureState |= SECURE_STATE_NO_PASSWORD;
    channelWanted = true;
    MW_RETURN(MW_LOG_CONTROLLER, 0);
}

long MW_Controller::restoreSecureConnection()
{
    MW_CALL(MW_LOG_CONTROLLER);
    long r = lockedChannelFrame(__FUNCTION__, __LINE__);
    if (r != 0) return r;
    deferredChannel = DEFERRED_NONE;
    MW_ReaderTransaction transaction(*this, std::adopt_lock);
    const std::string name = reader->getReaderName();
    if (!securePassword.empty() && securePasswordType >= 1 && securePasswordType <= 4) {
        MW_INFO(MW_LOG_CONTROLLER, "Password was previously set");
        cardController->setSecureConnectionPassword(securePassword, securePasswordType);
    } else {
        SecureVector<unsigned char> pw;
        int g = mwshared::getPassword(name, pw, false);
        if (g == MW_PASSWORD_NOT_IN_CACHE) g = mwshared::getPassword(name, pw, true);
        securePasswordType = cardController->getDefaulTypePassword();
        if (g == 0) {
            securePassword = pw;
            cardController->setSecureConnectionPassword(securePassword, securePasswordType);
        } else {
            wipePassword();
            cardController->setSecureConnectionPassword(SecureVector<unsigned char>(), securePasswordType);
            if (securePasswordType != DRIVER::PASSWORD_NONE && !allowPinPadPassword) {
                long u = transaction.release();
                if (u != 0) {
                    MW_FAIL(u, "Reader cannot unlock");
                }
                MW_FAIL(MW_LIB_ERROR_EMPTY_PASSWORD, "Password is empty and disable Secure Connection Pin Pad");
            }
        }
        pw.clear();
    }
    MW_INFO(MW_LOG_CONTROLLER, "Restore Secure Connection | pass size: %zu", securePassword.size());
    MW_INFO(MW_LOG_CONTROLLER, "Restore Secure Connection | type: %zu", static_cast<size_t>(securePasswordType));
    long result;
    {
        DepthScope setup(channelSetupDepth);
        result = cardController->restoreSecureConnection();
    }
    long u = transaction.release();
    if (result == 0 && u != 0) result = u;
    if (result != 0) {
        MW_FAIL(result, "Cannot restore secure connection");
    }
    MW_RETURN(MW_LOG_CONTROLLER, 0);
}

long MW_Controller::deferSecureConnection(bool restore)
{
    MW_CALL(MW_LOG_CONTROLLER);
    if (long r = channelFrame(__FUNCTION__, __LINE__)) return r;
    deferredChannel = DEFERRED_NONE;
    // Only a card the monitor has read is served from the card-state store without
    // its channel, and only once its serial number (read without the channel; the
    // store's entries are keyed by it) tells it from any other card.
    // (Whether the store may be on is asked without its lock: its channel may be being set
    // up beside the connection, and the serial number's commands need not wait for that.)
    bool identified =
        secureState == 0 && !pinpadCase() && cardController->canDeferSecureConnection() && mwshared::mayBeOn();
    if (identified) {
        // The store answers the read of the monitor's mark while the serial number is read.
        const std::string name = reader->getReaderName();
        mwshared::MarkReadAhead mark(name);
        bytes serial;
        const bool serialRead = getSerialNumber(serial) == 0 && !serial.empty();
        identified = mwshared::cardIsReadByTheMonitor(name) == 0 && serialRead;
        // The next process gets the card's entries with its first read of the reader.
        if (identified) mwshared::linkCard(name, getCacheId());
    }
    if (!identified) return restore ? restoreSecureConnection() : performSecureConnection();
    // What the card has selected when the channel opens is not known now.
    cardController->forgetSelection();
    deferredChannel = restore ? DEFERRED_RESTORE : DEFERRED_PERFORM;
    MW_INFO(MW_LOG_CONTROLLER, "Secure connection deferred until a command needs it");
    MW_RETURN(MW_LOG_CONTROLLER, 0L);
}

// The first command that needs the channel opens it, as the connection would have. A
// channel that does not open leaves the card as a failed opening at the connection
// did: the command goes on without it, and what needs the channel (a PIN, a signature)
// tries to open it again and fails the same way.
long MW_Controller::openDeferredChannel()
{
    const bool restore = deferredChannel == DEFERRED_RESTORE;
    deferredChannel = DEFERRED_NONE;
    const bytes aid = cardController->getCurrentAID();
    const bytes path = cardController->getCurrentPath();
    MW_INFO(MW_LOG_CONTROLLER, "Opening the deferred secure connection");
    long r = restore ? restoreSecureConnection() : performSecureConnection();
    if (r != 0) {
        MW_ERROR("The deferred secure connection did not open | %ld", r);
        return r;
    }
    // The opening selects files of its own: the command that asked for it finds what
    // it was built for.
    if ((aid.empty() && path.empty()) ||
        (aid == cardController->getCurrentAID() && path == cardController->getCurrentPath()))
        return 0;
    return cardController->select(aid, path, true, nullptr);
}

long MW_Controller::destroySecureConnection()
{
    MW_CALL(MW_LOG_CONTROLLER);
    long r = lockedChannelFrame(__FUNCTION__, __LINE__);
    if (r != 0) return r;
    deferredChannel = DEFERRED_NONE;
    MW_ReaderTransaction transaction(*this, std::adopt_lock);
    secureState &= ~(SECURE_STATE_PASSWORD | SECURE_STATE_NO_PASSWORD);
    // Closed on purpose, not on the way to a new channel.
    if (channelSetupDepth == 0) channelWanted = false;
    long result;
    if (pinpadCase()) {
        MutexGuard hold(*this);
        if (!hold.owns()) return controllerLockFailed(transaction);
        result = reader->destroySecureConnection();
    } else {
        result = cardController->destroySecureConnection();
    }
    wipePassword();
    securePasswordType = cardController->getDefaulTypePassword();
    cardController->setSecureConnectionPassword(SecureVector<unsigned char>(), securePasswordType);
    long u = transaction.release();
    if (u != 0) {
        MW_FAIL(u, "Reader cannot unlock");
    }
    secureState &= ~(SECURE_STATE_PASSWORD | SECURE_STATE_NO_PASSWORD);
    return result;
}

void MW_Controller::forgetSecrets()
{
    wipePassword();
    if (cardController) cardController->forgetSecrets();
}

long MW_Controller::performChipAuthentication()
{
    MW_CALL(MW_LOG_CONTROLLER);
    long r = lockedChannelFrame(__FUNCTION__, __LINE__);
    if (r != 0) return r;
    MW_ReaderTransaction transaction(*this, std::adopt_lock);
    long result;
    if (pinpadCase()) {
        MW_ERROR("Reader unsupport perform Chip Authenticaion");
        result = MW_LIB_ERROR_NOT_SUPPORTED;
    } else {
        result = cardController->performChipAuthentication();
    }
    long u = transaction.release();
    if (result == 0 && u != 0) result = u;
    if (result != 0) {
        secureState &= ~SECURE_STATE_CHIP_AUTH;
        wipePassword();
        securePasswordType = cardController->getDefaulTypePassword();
        MW_FAIL(result, "Cannot perform Chip Authentication Connection");
    }
    secureState |= SECURE_STATE_CHIP_AUTH;
    return 0;
}

long MW_Controller::checkSecureConnection()
{
    MW_CALL(MW_LOG_CONTROLLER);
    long r = lockedChannelFrame(__FUNCTION__, __LINE__);
    if (r != 0) return r;
    MW_ReaderTransaction transaction(*this, std::adopt_lock);
    long result = cardController->checkSecureConnection();
    long u = transaction.release();
    if (u != 0) {
        MW_FAIL(u, "Reader cannot unlock");
    }
    if (result != MW_LIB_ERROR_NOT_SUPPORTED) {
        const int bit = isRequiredPasswordForSecureConnection() ? SECURE_STATE_PASSWORD : SECURE_STATE_NO_PASSWORD;
        if (result == 0)
            secureState |= bit;
        else
            secureState &= ~bit;
    }
    return result;
}

bool MW_Controller::isRequiredPasswordForSecureConnection()
{
    if (!cardController) {
        MW_ERROR("Card is nullptr");
        return false;
    }
    return cardController->isRequiredPasswordForSecureConnection();
}

// ---- PIN operations ----

MW_Controller::container_ptr MW_Controller::containerFor(container_ptr& container, user_type user)
{
    if (user == USER_PIN) return container;
    container_ptr out;
    if (user == USER_PUK)
        MW_Container::findPUKContainer(container, containers, out);
    else if (user == USER_ADMIN_PIN)
        MW_Container::findAdminPINContainer(container, containers, out);
    return out;
}

long MW_Controller::pinFrame(const char* function, int line, container_ptr& container, user_type user,
                             container_ptr& target)
{
    long r = channelFrame(function, line);
    if (r != 0) return r;
    if (!container) {
        ::mwtrace::logFailure(function, mwTraceSource_, line, MW_LIB_ERROR_NO_CONTAINER, "Container is nullptr");
        return MW_LIB_ERROR_NO_CONTAINER;
    }
    target = containerFor(container, user);
    if (!target) {
        ::mwtrace::logFailure(function, mwTraceSource_, line, MW_LIB_ERROR_NO_CONTAINER, "Container is nullptr");
        return MW_LIB_ERROR_NO_CONTAINER;
    }
    return readerLockFrame(function, line);
}

// verifyPassword, logoutPassword, changePassword, unblockPassword and statusContainers: controller_pin.cpp
// and controller_containers.cpp.
