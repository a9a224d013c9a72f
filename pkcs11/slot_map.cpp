#include "slot_map.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "Common/errors.h"
#include "Reader/reader.h"
#include "cache.h"

namespace MW_PKCS {

CK_SESSION_HANDLE session_data::nextHandle()
{
    static std::atomic<CK_SESSION_HANDLE> sd_counter{1};
    return sd_counter++;
}

CK_OBJECT_HANDLE object_data::nextHandle()
{
    static std::atomic<CK_OBJECT_HANDLE> od_counter{1};
    return od_counter++;
}

bool isAcceptedContainer(ReaderAccess& access, const MW_Container& container)
{
    if (container.flags & MW_Container::FLAG_ADMIN_PIN) return false;
    if (container.flags & MW_Container::FLAG_PUK) return !access.isActive(container);
    return true;
}

namespace {

// The tries state of a PIN with L tries left of M.
enum class tries_state { NONE, COUNT_LOW, FINAL_TRY, LOCKED };

tries_state triesState(int64_t left, int64_t max, bool lockedFlag)
{
    if (lockedFlag || left <= 0) return tries_state::LOCKED;
    if (left == 1 || max == 1) return tries_state::FINAL_TRY;
    if (max > 1 && left < max) return tries_state::COUNT_LOW;
    return tries_state::NONE;
}

CK_FLAGS userTriesFlags(tries_state state)
{
    switch (state) {
        case tries_state::LOCKED: return CKF_USER_PIN_LOCKED;
        case tries_state::FINAL_TRY: return CKF_USER_PIN_FINAL_TRY;
        case tries_state::COUNT_LOW: return CKF_USER_PIN_COUNT_LOW;
        default: return 0;
    }
}

CK_FLAGS soTriesFlags(tries_state state)
{
    switch (state) {
        case tries_state::LOCKED: return CKF_SO_PIN_LOCKED;
        case tries_state::FINAL_TRY: return CKF_SO_PIN_FINAL_TRY;
        case tries_state::COUNT_LOW: return CKF_SO_PIN_COUNT_LOW;
        default: return 0;
    }
}

CK_FLAGS userPinFlags(const MW_Container& c)
{
    const MW_Container::pin_record& pin = *c.pin;
    const bool locked = (c.flags & MW_Container::FLAG_LOCKED) != 0;
    CK_FLAGS flags = CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED;
    // A PIN not activated yet: the security officer sets it first (C_InitPIN).
    if (c.flags & MW_Container::FLAG_NOT_ACTIVATED) return CKF_LOGIN_REQUIRED;
    if (c.flags & MW_Container::FLAG_NOT_ACTIVATED_ZARN)
        return flags | CKF_USER_PIN_TO_BE_CHANGED |
               userTriesFlags(triesState(pin.transportTriesLeft, pin.transportMaxTries, locked));
    if (c.flags & CONTAINER_FLAG_UNBLOCK_REQUIRED) {
        if (c.flags & MW_Container::FLAG_DEFAULT)
            flags &= ~(CKF_USER_PIN_TO_BE_CHANGED | CKF_USER_PIN_INITIALIZED);
        else
            flags |= CKF_USER_PIN_TO_BE_CHANGED;
    } else if (c.flags & MW_Container::FLAG_NOT_ACTIVATED_SARV) {
        flags |= CKF_USER_PIN_TO_BE_CHANGED;
    }
    return flags | userTriesFlags(triesState(pin.triesLeft, pin.maxTries, locked));
}

using Token = std::pair<int, std::shared_ptr<MW_Container>>;

// A card came or went, or with a card in before and after, its CAN state or its
// read state changed.
bool tokenChangedBetween(int before, int now)
{
    if ((before ^ now) & READER_FEATURE_CARD_PRESENT) return true;
    if (!(before & READER_FEATURE_CARD_PRESENT)) return false;
    return ((before ^ now) & (READER_FEATURE_NO_SECURE_PASSWORD | READER_FEATURE_CARD_NOT_READ)) != 0;
}

bool sameToken(const slot_data& slot, const MW_Container& container, long insertion)
{
    const bool sameInsertion = slot.insertion < 0 || insertion < 0 || slot.insertion == insertion;
    return slot.tokenPresent() && sameInsertion && slot.cardSerial == container.serialNumber &&
           slot.containerLabel == container.name;
}

// A record that gives way to another keeps nothing of its token: whoever still
// holds it sees no session, no login and no cached PIN.
void retire(slot_data& slot)
{
    for (auto& session : slot.sessions) {
        if (session) session->operations.clear();
    }
    slot.sessions.clear();
    slot.sessionCount = 0;
    slot.loginState = -1;
    slot.cachedPin.clear();
    slot.userPin.clear();
    slot.objects.clear();
}

std::shared_ptr<slot_data> newSlot(const std::shared_ptr<ReaderAccess>& access, CK_SLOT_ID base, int features)
{
    auto slot = std::make_shared<slot_data>();
    slot->driver = access;
    slot->readerSlotBase = base;
    slot->readerFeatures = features;
    return slot;
}

CK_SLOT_ID baseOf(const std::string& name, std::map<std::string, CK_SLOT_ID>& readerBases)
{
    auto found = readerBases.find(name);
    if (found != readerBases.end()) return found->second;
    std::set<CK_SLOT_ID> used;
    for (const auto& entry : readerBases) used.insert(entry.second);
    CK_SLOT_ID base = 0;
    while (used.count(base)) base += SLOTS_PER_READER;
    readerBases.emplace(name, base);
    return base;
}

std::shared_ptr<ReaderAccess> accessOf(const SlotMap& map, CK_SLOT_ID base)
{
    for (CK_SLOT_ID id = base; id < base + SLOTS_PER_READER; ++id) {
        auto slot = map.find(id);
        if (slot != map.end() && slot->second->driver) return slot->second->driver;
    }
    return nullptr;
}

// The tokens a reader shows now: its accepted containers when a card is in, read
// and not waiting for its CAN; at most one block of them. `insertion` is the
// reader's event count (-1 when it keeps none).
std::vector<Token> readTokens(ReaderAccess& access, int& features, long& insertion)
{
    std::vector<Token> tokens;
    features = 0;
    insertion = -1;
    const long state = access.state();
    if (state != MW_LIB_SUCCESS && state != MW_LIB_ERROR_NO_CARD) return tokens;
    unsigned long count = 0;
    if (access.insertion(count) == MW_LIB_SUCCESS) insertion = static_cast<long>(count);
    access.readerFeatures(features);
    if (state != MW_LIB_SUCCESS || (features & READER_FEATURES_USABLE_MASK) != READER_FEATURE_CARD_PRESENT)
        return tokens;
    std::vector<std::shared_ptr<MW_Container>> containers;
    if (access.containers(containers, false) != MW_LIB_SUCCESS) return tokens;
    for (size_t idx = 0; idx < containers.size() && tokens.size() < SLOTS_PER_READER; ++idx) {
        if (containers[idx] && isAcceptedContainer(access, *containers[idx]))
            tokens.emplace_back(static_cast<int>(idx), containers[idx]);
    }
    return tokens;
}

void updateReaderSlots(SlotMap& map, CK_SLOT_ID base, const std::shared_ptr<ReaderAccess>& access, int features,
                       const std::vector<Token>& tokens, long insertion = -1)
{
    for (CK_SLOT_ID k = 0; k < SLOTS_PER_READER; ++k) {
        const CK_SLOT_ID id = base + k;
        auto found = map.find(id);
        std::shared_ptr<slot_data> old = found == map.end() ? nullptr : found->second;
        if (k >= tokens.size() && k > 0 && !old) continue;

        std::shared_ptr<slot_data> slot;
        if (k < tokens.size()) {
            const auto& container = tokens[k].second;
            if (old && sameToken(*old, *container, insertion)) {
                slot = old;
                if (tokenChangedBetween(old->readerFeatures, features)) slot->tokenChanged = true;
            } else {
                if (old) retire(*old);
                slot = newSlot(access, base, features);
                slot->cardSerial = container->serialNumber;
                slot->containerLabel = container->name;
                slot->insertion = insertion;
                slot->tokenChanged = true;
            }
            slot->containerIndex = tokens[k].first;
            slot->container = container;
            slot->tokenFlags = tokenFlagsOf(*container, features);
        } else if (old && !old->tokenPresent()) {
            slot = old;
            // The reader's empty slot tells of the card; another slot that stays
            // without a token has no event.
            if (k == 0 && tokenChangedBetween(old->readerFeatures, features)) slot->tokenChanged = true;
        } else {
            // No token here (any more): an empty record; the old one, with its
            // sessions and login, is released.
            if (old) retire(*old);
            slot = newSlot(access, base, features);
            slot->tokenChanged =
                old != nullptr || (features & (READER_FEATURE_CARD_NOT_READ | READER_FEATURE_NO_SECURE_PASSWORD));
        }
        slot->driver = access;
        slot->readerSlotBase = base;
        slot->readerFeatures = features;
        map[id] = slot;
    }
}

}  // namespace

void tokenGone(slot_data& slot)
{
    retire(slot);
    slot.container.reset();
    slot.containerIndex = -1;
    slot.readerFeatures &= ~READER_FEATURE_CARD_PRESENT;
    slot.tokenChanged = true;
}

CK_FLAGS tokenFlagsOf(const MW_Container& container, int readerFeatures)
{
    CK_FLAGS flags = 0;
    if (container.pin) {
        flags |= CKF_USER_PIN_INITIALIZED;
        if (!(container.flags & MW_Container::FLAG_EMPTY_PIN)) flags = userPinFlags(container);
    }
    if (container.puk) flags |= soTriesFlags(triesState(container.puk->triesLeft, container.puk->maxTries, false));
    flags |= CKF_WRITE_PROTECTED;
    for (const auto& mechanism : container.getSupportedMechanism()) {
        if (mechanism && mechanism->generateKeyPair) flags &= ~CKF_WRITE_PROTECTED;
    }
    flags |= CKF_TOKEN_INITIALIZED;
    if (readerFeatures & READER_FEATURE_PINPAD) flags |= CKF_PROTECTED_AUTHENTICATION_PATH;
    return flags;
}

namespace {

struct reader_view {
    std::string name;
    std::shared_ptr<ReaderAccess> access;
    int features = 0;
    long insertion = -1;
    std::vector<Token> tokens;
    std::exception_ptr failure;
};

// Opens each reader in `seen` that has no access yet and reads the tokens of every
// reader, side by side when `atOnce` (see refreshSlotMap): a thread for each reader that
// may hold a card (one to be opened whose listing saw a card, or one whose look shows a
// card) but the first, while
// the calling thread opens and reads that one and then the readers without a card (which
// the look at the readers answers at once). A reader's failure (an exception) is kept
// and, once every thread has ended, the first one in reader order is thrown again.
void readAllTokens(ReaderSource& source, std::vector<reader_view>& seen, bool atOnce)
{
    const auto readOne = [&source](reader_view* view) {
        if (!view->access) view->access = source.open(view->name);
        if (view->access) view->tokens = readTokens(*view->access, view->features, view->insertion);
    };
    std::vector<reader_view*> mayHoldCard, inTurn;
    for (reader_view& view : seen) {
        unsigned long count = 0;
        const long present = !atOnce                         ? MW_LIB_ERROR_NO_CARD
                             : view.access                   ? view.access->insertion(count)
                             : source.mayHoldCard(view.name) ? MW_LIB_SUCCESS
                                                             : MW_LIB_ERROR_NO_CARD;
        (present == MW_LIB_ERROR_NO_CARD || present == MW_LIB_ERROR_NO_READER ? inTurn : mayHoldCard).push_back(&view);
    }
    if (mayHoldCard.size() < 2) {
        for (reader_view& view : seen) readOne(&view);
        return;
    }
    const MW_ReaderLook::Shared look = MW_ReaderLook::shared();
    const auto read = [look, &readOne](reader_view* view) {
        try {
            MW_ReaderLook joined(look);
            MW_Cache::ReadScope storeReads;
            readOne(view);
        } catch (...) {
            view->failure = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    inTurn.insert(inTurn.begin(), mayHoldCard.front());
    threads.reserve(mayHoldCard.size() - 1);
    for (size_t i = 1; i < mayHoldCard.size(); ++i) {
        try {
            threads.emplace_back(read, mayHoldCard[i]);
        } catch (const std::system_error&) {
            inTurn.push_back(mayHoldCard[i]);
        }
    }
    for (reader_view* view : inTurn) read(view);
    for (std::thread& thread : threads) thread.join();
    for (reader_view& view : seen) {
        if (view.failure) std::rethrow_exception(view.failure);
    }
}

}  // namespace

void refreshSlotMap(ReaderSource& source, SlotMap& map, std::map<std::string, CK_SLOT_ID>& readerBases, bool atOnce)
{
    // Readers in name order, which is the order the PC/SC service lists them in for
    // the names of one reader model ("... 00 00" before "... 00 01").
    std::vector<std::string> names = source.readers();
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    std::vector<reader_view> seen;
    for (const std::string& name : names) {
        reader_view view;
        view.name = name;
        auto known = readerBases.find(name);
        if (known != readerBases.end()) view.access = accessOf(map, known->second);
        seen.push_back(std::move(view));
    }
    readAllTokens(source, seen, atOnce && source.readsAtOnce());
    // Readers seen for the first time take the lowest free blocks, those with a token
    // first: a caller that takes slot 0 without asking (a tool without its slot
    // option) reaches the card, wherever it sits.
    std::stable_partition(seen.begin(), seen.end(), [&](const reader_view& view) {
        return readerBases.count(view.name) || !view.tokens.empty();
    });
    for (const reader_view& view : seen)
        updateReaderSlots(map, baseOf(view.name, readerBases), view.access, view.features, view.tokens, view.insertion);
    // Readers that went away keep their slots, without tokens and without their
    // access: a reader plugged in again is opened afresh.
    const std::set<std::string> present(names.begin(), names.end());
    for (const auto& entry : readerBases) {
        if (present.count(entry.first)) continue;
        updateReaderSlots(map, entry.second, nullptr, 0, {});
    }
}

void buildSlotMap(ReaderSource& source, SlotMap& map, std::map<std::string, CK_SLOT_ID>& readerBases, bool atOnce)
{
    map.clear();
    readerBases.clear();
    refreshSlotMap(source, map, readerBases, atOnce);
    // What is there now is where the caller starts from: no slot event.
    for (auto& entry : map) entry.second->tokenChanged = false;
}

CK_RV checkTokenChanges(ReaderSource& source, SlotMap& map, std::map<std::string, CK_SLOT_ID>& readerBases,
                        CK_SLOT_ID& slot, bool atOnce)
{
    refreshSlotMap(source, map, readerBases, atOnce);
    // Each slot whose token came, went or changed is an event under its own ID, in
    // ascending order: a card with three tokens is three events.
    for (const auto& entry : map) {
        if (!entry.second->tokenChanged) continue;
        entry.second->tokenChanged = false;
        slot = entry.first;
        return CKR_OK;
    }
    return CKR_NO_EVENT;
}

}  // namespace MW_PKCS
