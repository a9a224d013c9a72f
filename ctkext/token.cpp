#include "token.h"

#include <openssl/crypto.h>
#include <pthread.h>

#include <atomic>
#include <cctype>
#include <set>

#include "Common/trace.h"
#include "factory.h"
#include "token_driver.h"
#include "token_session.h"
#include "utils.h"

MW_TRACE_SOURCE("ctkext/token", MW_ErrorDomain::Library);

namespace kelvanor {
namespace ctkext {

namespace {

constexpr std::size_t kCanLength = 6;
std::atomic<int> sessionCounter{0};

bool isSixDigits(const std::string& can)
{
    if (can.size() != kCanLength) return false;
    for (char c : can)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

std::string slotName(const std::shared_ptr<ctk::SlotSmartCard>& card)
{
    auto slot = card ? card->slot() : nullptr;
    return slot ? slot->name() : std::string();
}

// Every live token, for the fork's handlers. Never freed: a handler may run while the
// process ends.
struct LiveTokens {
    std::mutex mutex;
    std::set<Token*> tokens;
    // In a forked child: what its tokens held of the parent's cards, kept unused.
    std::vector<std::pair<std::shared_ptr<Driver>, std::vector<container_ptr>>> parents;
};
LiveTokens& liveTokens()
{
    static LiveTokens* live = new LiveTokens;
    return *live;
}
std::once_flag forkHandlers;

}  // namespace

Token::Token(std::shared_ptr<ctk::SlotSmartCard> card, std::string instanceId, std::shared_ptr<TokenDriver> driver)
    : ctk::SmartCardToken(card, {}, std::move(instanceId), driver), reader_(slotName(card)), tokenDriver_(driver)
{
    std::call_once(forkHandlers, [] { pthread_atfork(beforeFork, afterForkInParent, afterForkInChild); });
    {
        std::lock_guard<std::mutex> lock(liveTokens().mutex);
        liveTokens().tokens.insert(this);
    }
    MW_INFO(MW_LOG_INFO, "Token:initWithSmartCard | completed");
}

Token::~Token()
{
    {
        std::lock_guard<std::mutex> lock(liveTokens().mutex);
        liveTokens().tokens.erase(this);
    }
    end();
    MW_INFO(MW_LOG_INFO, "Token:dealloc");
}

// The state of every token is whole at the fork: card work that runs ends first. A lock
// the forking thread holds itself is not taken again.
void Token::beforeFork()
{
    liveTokens().mutex.lock();
    for (Token* t : liveTokens().tokens) {
        if (t->cardMutex_.heldHere()) continue;
        t->cardMutex_.lock();
        t->heldForFork_ = true;
    }
}

void Token::afterForkInParent()
{
    for (Token* t : liveTokens().tokens) {
        if (!t->heldForFork_) continue;
        t->heldForFork_ = false;
        t->cardMutex_.unlock();
    }
    liveTokens().mutex.unlock();
}

void Token::afterForkInChild()
{
    for (Token* t : liveTokens().tokens) {
        t->endInChild();
        if (!t->heldForFork_) continue;
        t->heldForFork_ = false;
        t->cardMutex_.unlock();
    }
    liveTokens().mutex.unlock();
}

// Under the lock the fork's handlers hold (or the forking thread's own): no log line,
// no card traffic. What the child must not end (the parent's Driver with its card
// connection, and the containers whose objects it owns) is let go unfreed.
void Token::endInChild()
{
    ended_ = true;
    items_.clear();
    publishedKeys_.clear();
    usedGuids_.clear();
    certsQty_ = 0;
    if (driver_) driver_->forgetSecrets();
    if (driver_ || !containers_.empty()) liveTokens().parents.emplace_back(std::move(driver_), std::move(containers_));
    driver_.reset();
    containers_.clear();
}

void Token::end()
{
    std::lock_guard<CardMutex> lock(cardMutex_);
    if (!ended_) MW_INFO(MW_LOG_INFO, "Token:end | reader: %s", reader_.c_str());
    ended_ = true;
    // The containers and their objects belong to the Driver: they go first. The Driver
    // is wiped before it is let go, in case a copy of the pointer outlives this.
    items_.clear();
    publishedKeys_.clear();
    containers_.clear();
    usedGuids_.clear();
    certsQty_ = 0;
    if (driver_) driver_->forgetSecrets();
    driver_.reset();
}

bool Token::ended() const
{
    std::lock_guard<CardMutex> lock(cardMutex_);
    return ended_;
}

bool Token::makeDriver()
{
    if (ended_) return false;
    if (driver_ && driver_->lastResult != 0) {
        // The containers and their objects belong to the old Driver: they go first.
        MW_INFO(MW_LOG_INFO, "checkCan | driver failed before (%ld), made anew", driver_->lastResult);
        containers_.clear();
        publishedKeys_.clear();
        driver_.reset();
    }
    if (!driver_) {
        MW_INFO(MW_LOG_INFO, "checkCan | Create driver");
        driver_ = std::make_shared<Driver>(reader_, CardProfile::CARD_DEFAULT, true, nullptr);
    }
    if (driver_->lastResult != 0) {
        MW_ERROR("Token:checkCan | cannot create driver for the current reader");
        return false;
    }
    return true;
}

bool Token::needsCan()
{
    std::lock_guard<CardMutex> lock(cardMutex_);
    const bool needs = makeDriver() && driver_->isRequiredPasswordForSecureConnection();
    if (needs && certsQty_ == 0 && items_.empty()) setNote("waiting for a CAN check");
    return needs;
}

void Token::setNote(std::string note)
{
    std::lock_guard<std::mutex> lock(noteMutex_);
    note_ = std::move(note);
}

std::string Token::publicationNote() const
{
    std::lock_guard<std::mutex> lock(noteMutex_);
    return note_;
}

uint32_t Token::certsQty() const
{
    std::lock_guard<CardMutex> lock(cardMutex_);
    return certsQty_;
}

std::string Token::checkCan(const std::string& can)
{
    MW_INFO(MW_LOG_INFO, "Token:checkCan | reader: %s", reader_.c_str());
    long result = 0;
    bool withCan = false;
    {
        std::lock_guard<CardMutex> lock(cardMutex_);
        certsQty_ = 0;
        if (!makeDriver()) {
            result = MW_LIB_ERROR_INVALID_OBJECT;
        } else if (driver_->isRequiredPasswordForSecureConnection()) {
            withCan = true;
            MW_INFO(MW_LOG_INFO, "Token:checkCan | PACE required:%i", 1);
            if (!isSixDigits(can)) {
                MW_ERROR("Token:checkCan | the CAN is not six digits, refused");
                result = MW_LIB_ERROR_WRONG_PIN_LENGTH;
            } else {
                driver_->allowInputPasswordFromPinPad(true);
                long r = driver_->destroySecureConnection();
                if (r != 0) MW_INFO(MW_LOG_INFO, "Token:checkCan | destroySecureConnection() error: %ld", r);
                // The driver takes the CAN by value and wipes what it got; this copy is
                // wiped here as well, whatever the call made of it.
                std::vector<unsigned char> secret(can.begin(), can.end());
                r = driver_->performSecureConnection(secret, DRIVER::PASSWORD_CAN);
                OPENSSL_cleanse(secret.data(), secret.size());
                if (r != 0) MW_ERROR("Token:checkCan | performSecureConnection() error: %ld", r);
                driver_->allowInputPasswordFromPinPad(false);
                result = r;
            }
        } else {
            // A card whose channel needs no CAN from the user (the contact ZARN card reads
            // its own, the Sarv card agrees its keys) opens it here: its files are
            // read under secure messaging only. A card without a channel says so. A
            // channel of an earlier check is closed first, as with the CAN.
            driver_->destroySecureConnection();
            const long r = driver_->performSecureConnection();
            if (r != 0 && r != MW_LIB_ERROR_NOT_SUPPORTED) {
                MW_ERROR("Token:checkCan | performSecureConnection() error: %ld", r);
                result = r;
            }
        }
        if (result == 0) {
            if (auto driver = tokenDriver_.lock())
                driver->send(kCanChannel, {{"canProgress", Language::localized("Reading cards data ...")}});
            items_.clear();
            result = readAll();
            if (result == 0) {
                addItemsToKeychain();
            } else {
                // The card was read again but not whole: the items of the earlier reading
                // no longer stand for its objects, and part of them is no publication.
                items_.clear();
                certsQty_ = 0;
                keychainContents().fillWithItems({});
            }
        }
    }
    const std::string text = result == 0 ? "SUCCESS_" + std::to_string(certsQty()) : std::to_string(result);
    if (result != 0) {
        setNote((withCan ? "the last CAN check failed (" : "reading the card failed (") + text + ")");
    } else {
        setNote(certsQty() == 0 ? "no certificate on the card" : "");
    }
    MW_INFO(MW_LOG_INFO, "Token:checkCan | completed, res=%s", text.c_str());
    return text;
}

long Token::readAll()
{
    MW_INFO(MW_LOG_INFO, "TokenReader | readAll");
    if (!driver_) {
        MW_ERROR("readAll | driver is null");
        return MW_LIB_ERROR_INVALID_OBJECT;
    }
    MW_INFO(MW_LOG_INFO, "TokenReader | getContainers");
    // A new reading replaces the records the earlier containers and keys point into.
    containers_.clear();
    publishedKeys_.clear();
    std::vector<container_ptr> list;
    const long r = driver_->getContainers(list, true);
    if (r != 0) {
        MW_ERROR("readAll | getContainers error %li", r);
        return r;
    }
    MW_INFO(MW_LOG_INFO, "readAll | readDataAllObjects()");
    const long read = driver_->readDataAllObjects(list, false);
    if (read != 0) {
        MW_ERROR("readAll | readDataAllObjects error %li", read);
        return read;
    }
    // A container whose objects could not be read would publish only part of the card.
    for (const container_ptr& c : list) {
        std::vector<MW_Object*> objects;
        if (c) c->getObjects(objects);
        if (c && !objects.empty() && !c->objectsRead) {
            MW_ERROR("readAll | the objects of container %s could not be read", c->name.c_str());
            return MW_LIB_ERROR_GENERAL;
        }
    }
    containers_ = std::move(list);
    usedGuids_.clear();
    publishedKeys_.clear();
    for (std::size_t i = 0; i < containers_.size(); ++i) readContainer(static_cast<int>(i));
    return 0;
}

void Token::readContainer(int index)
{
    MW_INFO(MW_LOG_INFO, "readContainer | %i", index);
    const container_ptr& container = containers_[static_cast<std::size_t>(index)];
    if (!container) return;
    const int containerNumber = index + 1;
    std::vector<MW_Object*> keys;
    container->getPrivateKeys(keys);
    int k = 0;
    for (MW_Object* object : keys) {
        ++k;
        auto* key = dynamic_cast<MW_PrivKeyObject*>(object);
        if (!key) {
            MW_ERROR("error when cast key object #%i", k);
            continue;
        }
        const uint64_t usage = key->usage;
        std::vector<MW_Object*> certs;
        container->getCertsRelatedWithPrivKey(certs, key);
        int j = 0;
        for (MW_Object* certObject : certs) {
            ++j;
            auto* cert = dynamic_cast<MW_CertObject*>(certObject);
            if (!cert) continue;
            Bytes der;
            const long r = cert->getCert(der);
            if (r != 0) {
                MW_ERROR("error when getting cert #%i for keys: #%i, result: %li", j, k, r);
                continue;
            }
            if (cert->certLength > 0 && static_cast<std::size_t>(cert->certLength) < der.size())
                der.resize(static_cast<std::size_t>(cert->certLength));
            auto certificate = ctk::Certificate::fromDer(der);
            if (!certificate) {
                MW_ERROR("cert #%i has invalid id, certificate size is %zu", j, der.size());
                continue;
            }
            auto certItem = createCert(cert->label, cert->id, certificate);
            if (!certItem) {
                MW_ERROR("cert #%i to TKTokenKeychainCertificate conversion failed", j);
                continue;
            }
            if (j == 1) {
                constexpr uint64_t kSign = MW_Object::KEY_USAGE_SIGN | MW_Object::KEY_USAGE_NON_REPUDIATION;
                constexpr uint64_t kDecrypt = MW_Object::KEY_USAGE_ENCRYPT | MW_Object::KEY_USAGE_WRAP;
                auto keyItem = createKey(containerNumber, certificate, key->label, key->id, (usage & kSign) != 0,
                                         (usage & kDecrypt) != 0, (usage & MW_Object::KEY_USAGE_DERIVE) != 0);
                if (!keyItem) {
                    MW_ERROR("keyItem is nullptr");
                    continue;
                }
                publishedKeys_[keyItem->objectID()] = {static_cast<std::size_t>(index), key};
                MW_INFO(MW_LOG_INFO, "add key, id:%s", Utils::toHex(keyItem->objectID()).c_str());
                items_.push_back(keyItem);
            }
            MW_INFO(MW_LOG_INFO, "add crt, id:%s", Utils::toHex(certItem->objectID()).c_str());
            items_.push_back(certItem);
            ++certsQty_;
        }
    }
}

std::shared_ptr<ctk::TokenKeychainCertificate> Token::createCert(const std::string& name, const Bytes& id,
                                                                 std::shared_ptr<const ctk::Certificate> certificate)
{
    Bytes objectId = Utils::guidAddSuffix(id, usedGuids_);
    if (objectId.empty()) {
        MW_ERROR("Token:checkCan | Error get CTK certificate id %s", name.c_str());
        return nullptr;
    }
    auto item = ctk::TokenKeychainCertificate::make(std::move(certificate), objectId);
    if (!item) {
        MW_ERROR("Token:checkCan | Error create struct CTK certificate %s", name.c_str());
        return nullptr;
    }
    usedGuids_.push_back(objectId);
    item->setLabel(name);
    return item;
}

std::shared_ptr<ctk::TokenKeychainKey> Token::createKey(int containerNumber,
                                                        std::shared_ptr<const ctk::Certificate> certificate,
                                                        const std::string& name, const Bytes& id, bool sign,
                                                        bool decrypt, bool keyExchange)
{
    Bytes objectId = Utils::guidAddSuffix(id, usedGuids_);
    auto item = objectId.empty() ? nullptr : ctk::TokenKeychainKey::make(std::move(certificate), objectId);
    if (!item) {
        MW_ERROR("Token:checkCan | Error create struct CTK key chain certificate %s", name.c_str());
        return nullptr;
    }
    usedGuids_.push_back(objectId);
    item->setLabel(name);
    item->setSuitableForLogin(false);
    item->setCanSign(sign);
    item->setCanDecrypt(decrypt);
    item->setCanPerformKeyExchange(keyExchange);
    // The container number, also for a key without id bytes: the PIN operation finds
    // its container through it.
    const ctk::TokenConstraint constraint = Bytes{static_cast<uint8_t>(containerNumber & 0xFF)};
    ctk::TokenConstraints constraints;
    if (sign) constraints[ctk::OPERATION_SIGN_DATA] = constraint;
    if (decrypt) constraints[ctk::OPERATION_DECRYPT_DATA] = constraint;
    if (keyExchange) constraints[ctk::OPERATION_PERFORM_KEY_EXCHANGE] = constraint;
    item->setConstraints(std::move(constraints));
    return item;
}

void Token::addItemsToKeychain()
{
    if (items_.empty()) {
        MW_INFO(MW_LOG_INFO, "Token:addItemsToKeychain | no items!");
        return;
    }
    keychainContents().fillWithItems(items_);
    MW_INFO(MW_LOG_INFO, "Token:addItemsToKeychain | fin");
}

container_ptr Token::getContainer(int index) const
{
    MW_INFO(MW_LOG_INFO, "TokenAuthOperation: GetContainer");
    if (index < 0 || static_cast<std::size_t>(index) >= containers_.size()) {
        MW_INFO(MW_LOG_INFO, "TokenAuthOperation: Container not exist");
        return nullptr;
    }
    const container_ptr& c = containers_[static_cast<std::size_t>(index)];
    if (!c) MW_ERROR("TokenAuthOperation: Container is nil why? %d/%zu", index, containers_.size());
    return c;
}

container_ptr Token::findContainerByPrivKey(const Bytes& objectId, MW_Object** key) const
{
    if (key) *key = nullptr;
    auto it = publishedKeys_.find(objectId);
    if (it == publishedKeys_.end()) return nullptr;
    container_ptr c = getContainer(static_cast<int>(it->second.first));
    if (c && key) *key = it->second.second;
    return c;
}

std::shared_ptr<ctk::TokenSession> Token::createSession(ctk::TokenError* error)
{
    (void)error;
    const int id = ++sessionCounter;
    MW_INFO(MW_LOG_INFO, "Token:createSessionWithError sessId=%d", id);
    return std::make_shared<TokenSession>(std::static_pointer_cast<Token>(shared_from_this()), id);
}

}  // namespace ctkext
}  // namespace kelvanor
