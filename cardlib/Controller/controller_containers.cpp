// Containers of the controller: the list read from the card and handed out, the
// flag and tries queries, the PIN-state refresh through the shared per-card cache
// of the tray monitor (a warm cache sends nothing to the card), and the reading
// of object contents.
#include <algorithm>

#include <unistd.h>

#include "CardController/cardcontroller.h"
#include "Common/process.h"
#include "Common/trace.h"
#include "Controller/controller.h"
#include "Data/Container/container.h"
#include "Reader/reader.h"
#include "cache.h"

MW_TRACE_SOURCE("Controller/controller_containers", MW_ErrorDomain::Library);

namespace {

// Results of a status probe that come from an answer of the card: the state the
// card controller wrote into the container is true and may be published.
bool answeredByCard(long r)
{
    return r == 0 || r == MW_LIB_ERROR_PIN_BLOCKED || r == MW_LIB_ERROR_FILE_DEACTIVATED;
}

bool flagOf(const std::shared_ptr<MW_Container>& c, uint64_t flag)
{
    if (!c) {
        MW_ERROR("Container is nullptr");
        return false;
    }
    return (c->flags & flag) != 0;
}

// The value kept for `ref`, or what `read` gets from the store, kept when it was found.
template <typename T, typename Read>
int keptOrRead(bool kept, std::map<unsigned char, T>& values, unsigned char ref, T& out, Read read)
{
    if (kept) {
        auto found = values.find(ref);
        if (found != values.end()) {
            out = found->second;
            return 0;
        }
    }
    const int rv = read();
    if (kept && rv == 0) values[ref] = out;
    return rv;
}

}  // namespace

long MW_Controller::runWithRetransmit(const char* function, int line, const std::function<long()>& step,
                                      const std::function<long()>& again)
{
    if (long c = channelFrame(function, line)) return c;
    // Begun with the first command: objects read before are handed out without one.
    MW_ReaderTransaction transaction(*this, MW_ReaderTransaction::deferred);
    if (long r = transaction.status()) {
        mwtrace::logFailure(function, mwTraceSource_, line, r, "Reader cannot lock");
        return r;
    }
    const long r = step();
    if (long u = transaction.release()) {
        mwtrace::logFailure(function, mwTraceSource_, line, u, "Reader cannot unlock");
        return u;
    }
    return mwtrace::returned(function, mwTraceSource_, line, MW_LOG_CONTROLLER,
                             retransmitted(r, false, function, line, again));
}

long MW_Controller::getContainers(std::vector<container_ptr>& out, bool refresh)
{
    MW_CALL(MW_LOG_CONTROLLER);
    if (long c = channelFrame(__func__, __LINE__)) return c;
    // The reader transaction begins with the first command: handing out the list
    // read before sends none.
    MW_ReaderTransaction transaction(*this, MW_ReaderTransaction::deferred);
    long r = transaction.status();
    if (r != 0) MW_FAIL(r, "Reader cannot lock");
    long result = 0;
    if (!cardReadByLibrary || refresh) {
        containers.clear();
        // The card's files and states in the shared cache come in one exchange.
        MW_Cache::ReadScope sharedReads;
        result = cardController->getContainers(containers);
        if (result == 0) cardReadByLibrary = true;
        if (retransmitDue(result)) {
            long u = transaction.release();
            if (u != 0) MW_FAIL(u, "Reader cannot unlock");
            bool repeated = false;
            result = retransmitted(result, false, __func__, __LINE__, [&] {
                repeated = true;
                return getContainers(out, refresh);
            });
            // Given up: the caller gets the list as it was read.
            if (!repeated) out = containers;
            MW_RETURN(MW_LOG_CONTROLLER, result);
        }
    }
    out = containers;
    long u = transaction.release();
    if (u != 0) MW_FAIL(u, "Reader cannot unlock");
    MW_RETURN(MW_LOG_CONTROLLER, result);
}

long MW_Controller::getContainersFromCard(std::vector<container_ptr>& out)
{
    MW_CALL(MW_LOG_CONTROLLER);
    if (long c = channelFrame(__func__, __LINE__)) return c;
    struct FreshReads {
        explicit FreshReads(bool& flag) : flag(flag) { flag = true; }
        ~FreshReads() { flag = false; }
        bool& flag;
    } fresh(freshFileReads);
    // What this process kept of the card's files may be older than the card.
    cardController->getCardObjects().clear();
    const long result = getContainers(out, true);
    if (result != 0) MW_RETURN(MW_LOG_CONTROLLER, result);
    // The certificates' contents as well; one that cannot be read is left out by the
    // card controller, as in any reading, and the list stands.
    for (container_ptr& c : out) {
        std::vector<MW_Object*> certs;
        if (c) c->getCerts(certs);
        if (certs.empty()) continue;
        if (long r = readDataObjects(c, certs, true)) MW_INFO(MW_LOG_CONTROLLER, "Certificates not read | %ld", r);
    }
    MW_RETURN(MW_LOG_CONTROLLER, 0L);
}

long MW_Controller::getContainer(unsigned long index, container_ptr& out, bool refresh)
{
    MW_CALL(MW_LOG_CONTROLLER);
    out.reset();
    if (long c = channelFrame(__func__, __LINE__)) return c;
    long result = 0;
    if (!cardReadByLibrary || refresh) {
        MW_ReaderTransaction transaction(*this);
        long r = transaction.status();
        if (r != 0) MW_FAIL(r, "Reader cannot lock");
        // The card controller fills the list afresh; a container must not be in it twice.
        containers.clear();
        result = cardController->getContainers(containers);
        if (result == 0) cardReadByLibrary = true;
        long u = transaction.release();
        if (u != 0) MW_FAIL(u, "Reader cannot unlock");
    }
    if (result != 0) MW_RETURN(MW_LOG_CONTROLLER, result);
    if (index >= containers.size()) MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Index getting container is to high");
    out = containers[index];
    MW_RETURN(MW_LOG_CONTROLLER, 0L);
}

long MW_Controller::getParentContainer(const container_ptr& container, container_ptr& out)
{
    MW_CALL(MW_LOG_CONTROLLER);
    if (!container || !container->puk) MW_RETURN(MW_LOG_CONTROLLER, MW_LIB_ERROR_NO_CONTAINER);
    const MW_Container::pin_record* puk = container->puk;
    for (const container_ptr& c : containers) {
        if (c && c->pin.get() == puk) {
            out = c;  // `out` may be the caller's `container` itself
            MW_RETURN(MW_LOG_CONTROLLER, 0L);
        }
    }
    MW_RETURN(MW_LOG_CONTROLLER, MW_LIB_ERROR_NO_CONTAINER);
}

bool MW_Controller::isLock(const container_ptr& c)
{
    return flagOf(c, MW_Container::FLAG_LOCKED);
}
bool MW_Controller::isLogin(const container_ptr& c)
{
    return flagOf(c, MW_Container::FLAG_LOGGED_IN);
}
bool MW_Controller::isPUK(const container_ptr& c)
{
    return flagOf(c, MW_Container::FLAG_PUK);
}
bool MW_Controller::isAdminPIN(const container_ptr& c)
{
    return flagOf(c, MW_Container::FLAG_ADMIN_PIN);
}
bool MW_Controller::isEmptyPIN(const container_ptr& c)
{
    return flagOf(c, MW_Container::FLAG_EMPTY_PIN);
}
bool MW_Controller::isKeyCertGen(const container_ptr& c)
{
    return flagOf(c, MW_Container::FLAG_KEY_CERT_GEN);
}

long MW_Controller::getTriesLeft(const container_ptr& container, bool puk)
{
    if (!container) {
        MW_ERROR("Container is nullptr");
        return 0;
    }
    if (!container->pin) {
        MW_ERROR("Pin is nullptr");
        return MW_LIB_ERROR_GENERAL;
    }
    if (!container->puk && (puk || (container->flags & MW_Container::FLAG_PUK))) {
        MW_ERROR("Puk is nullptr");
        return MW_LIB_ERROR_GENERAL;
    }
    if (puk) return static_cast<long>(container->puk->triesLeft);
    if (!isActive(container) && container->pin->transportReference != 0)
        return static_cast<long>(container->pin->transportTriesLeft);
    return static_cast<long>(container->pin->triesLeft);
}

uint64_t MW_Controller::beginPinStatePass()
{
    endPinStatePass();
    keptStates.pass = ++lastPinStatePass;
    keptStates.epoch = stateEpoch;
    keptStates.commands = cardCommands;
    keptStates.pid = static_cast<long>(mwProcessId());
    keptStates.since = std::chrono::steady_clock::now();
    return keptStates.pass;
}

uint64_t MW_Controller::pinStatePass()
{
    if (keptStates.pass == 0) return 0;
    const bool unchanged = keptStates.epoch == stateEpoch && keptStates.commands == cardCommands &&
                           keptStates.pid == static_cast<long>(mwProcessId()) &&
                           std::chrono::steady_clock::now() - keptStates.since < kPinStatePassLimit;
    if (!unchanged) endPinStatePass();
    return keptStates.pass;
}

void MW_Controller::endPinStatePass()
{
    keptStates.pass = 0;
    keptStates.rid.clear();
    keptStates.tries.clear();
    keptStates.active.clear();
}

bool MW_Controller::pinStatesKept(const std::string& rid)
{
    if (pinStatePass() == 0) return false;
    if (keptStates.rid != rid) {
        // The card's id became known (its serial) or changed: nothing kept belongs to it.
        keptStates.tries.clear();
        keptStates.active.clear();
        keptStates.rid = rid;
    }
    return true;
}

int MW_Controller::keptTriesLeft(const std::string& rid, unsigned char ref, unsigned long& tries)
{
    return keptOrRead(pinStatesKept(rid), keptStates.tries, ref, tries,
                      [&] { return storedTriesLeft(rid, ref, tries); });
}

int MW_Controller::keptActiveStatus(const std::string& rid, unsigned char ref, bool& active)
{
    return keptOrRead(pinStatesKept(rid), keptStates.active, ref, active,
                      [&] { return storedActiveStatus(rid, ref, active); });
}

void MW_Controller::statusFromCache(std::vector<container_ptr>& list, std::vector<container_ptr>& cardList,
                                    bool pukTexts)
{
    const std::string rid = getCacheId();
    const uint64_t notActivated = static_cast<uint64_t>(cardController->getNotActivateFlag());
    auto onList = [&](const container_ptr& c) {
        return std::any_of(cardList.begin(), cardList.end(),
                           [&](const container_ptr& k) { return k && k->name == c->name; });
    };
    for (container_ptr& c : list) {
        if (!c) {
            MW_ERROR("Container is nullptr");
            continue;
        }
        if (!c->pin) continue;
        MW_Container::pin_record& pin = *c->pin;
        bool needsCard = false;
        unsigned long tries = 0;
        int rv = keptTriesLeft(rid, pin.reference, tries);
        if (rv != 0) {
            MW_INFO(
                MW_LOG_CONTROLLER,
                pukTexts ? "Cannot get tries left PUK from cache | %i" : "Cannot get tries left pin from cache | %i",
                rv);
            needsCard = true;
        } else {
            MW_INFO(MW_LOG_CONTROLLER, pukTexts ? "GET tries PUK %s left to %zu" : "GET tries pin %s lefto to %zu",
                    c->name.c_str(), static_cast<size_t>(tries));
            pin.triesLeft = static_cast<int64_t>(tries);
            if (tries != 0 || (c->flags & MW_Container::FLAG_EMPTY_PIN))
                c->flags &= ~static_cast<uint64_t>(MW_Container::FLAG_LOCKED);
            else
                c->flags |= MW_Container::FLAG_LOCKED;
            bool active = false;
            rv = keptActiveStatus(rid, pin.reference, active);
            if (rv != 0) {
                MW_INFO(MW_LOG_CONTROLLER, "Cannot get active status from cache | %i", rv);
                needsCard = true;
            } else if (active) {
                c->flags &= ~notActivated;
            } else {
                c->flags |= notActivated;
            }
            if (!needsCard && (c->flags & notActivated) && pin.transportReference != 0) {
                rv = keptTriesLeft(rid, pin.transportReference, tries);
                if (rv != 0) {
                    MW_INFO(MW_LOG_CONTROLLER,
                            pukTexts ? "Cannot get tries left transport PUK from cache | %i"
                                     : "Cannot get tries left transport pin from cache | %i",
                            rv);
                    needsCard = true;
                } else {
                    MW_INFO(MW_LOG_CONTROLLER,
                            pukTexts ? "GET tries transport PUK %s lefto to %zu"
                                     : "GET tries transport pin %s lefto to %zu",
                            c->name.c_str(), static_cast<size_t>(tries));
                    pin.transportTriesLeft = static_cast<int64_t>(tries);
                    if (tries != 0 || (c->flags & MW_Container::FLAG_EMPTY_PIN))
                        c->flags &= ~static_cast<uint64_t>(MW_Container::FLAG_LOCKED);
                    else
                        c->flags |= MW_Container::FLAG_LOCKED;
                }
            }
        }
        if (needsCard && !onList(c)) cardList.push_back(c);
    }
}

long MW_Controller::probeStatus(std::vector<container_ptr>& cardList, const char* blockedText)
{
    // One probe per container, so that only a state the card really gave is
    // published: a failed probe leaves its entries for the card to answer later.
    // PUK states are published too: without them every listing would ask the card.
    long result = 0;
    for (container_ptr& c : cardList) {
        std::vector<container_ptr> one{c};
        long p = cardController->statusContainers(one);
        if (isTransmissionFailure(p)) return p;
        if (answeredByCard(p) && c && c->pin && !pinCacheOn()) keepAnsweredPinState(c);
        if (answeredByCard(p) && c && c->pin && pinCacheOn()) {
            MW_INFO(MW_LOG_CONTROLLER, "SET tries pin %s left to %i", c->name.c_str(),
                    static_cast<int>(c->pin->triesLeft));
            publishPinState(c, 1);
        }
        if (p == MW_LIB_ERROR_PIN_BLOCKED || p == MW_LIB_ERROR_FILE_DEACTIVATED) {
            MW_INFO(MW_LOG_CONTROLLER, blockedText, p);
            p = 0;
        }
        if (p != 0) result = p;
    }
    return result;
}

long MW_Controller::statusContainers(std::vector<container_ptr>& list, bool withPuk, bool askCard)
{
    MW_CALL(MW_LOG_CONTROLLER);
    if (long c = channelFrame(__func__, __LINE__)) return c;
    // Begun with the first probe the card gets: states the shared cache holds need
    // no transaction.
    MW_ReaderTransaction transaction(*this, MW_ReaderTransaction::deferred);
    long r = transaction.status();
    if (r != 0) MW_FAIL(r, "Reader cannot lock");
    for (container_ptr& c : list)
        if (c) cardController->getDefaultContainerFlags(c);

    // Without the store, the states the card answered a moment ago stand in for it.
    const bool cacheOn = !askCard && (pinCacheOn() || answeredStatesStand(getCacheId()));
    // The PIN and PUK states in the shared cache come in one exchange.
    MW_Cache::ReadScope sharedReads;
    std::vector<container_ptr> cardList;
    if (cacheOn)
        statusFromCache(list, cardList, false);
    else
        cardList = list;

    long result = 0;
    if (!cacheOn || !cardList.empty()) {
        result = cardList.empty() ? cardController->statusContainers(cardList)
                                  : probeStatus(cardList, "Container is not Active or Blocked | %ld");
        if (retransmitDue(result)) {
            long u = transaction.release();
            if (u != 0) MW_FAIL(u, "Reader cannot unlock");
            MW_RETURN(MW_LOG_CONTROLLER, retransmitted(result, false, __func__, __LINE__,
                                                       [&] { return statusContainers(list, withPuk, askCard); }));
        }
    }

    if (result == 0 && withPuk) {
        std::vector<container_ptr> pukList;
        std::vector<container_ptr> all = containers;
        for (container_ptr& c : list) {
            if (!c || !c->pin) continue;
            container_ptr p;
            MW_Container::findPUKContainer(c, all, p);
            if (!p || !p->pin) continue;
            const bool known = std::any_of(pukList.begin(), pukList.end(), [&](const container_ptr& k) {
                return k->pin->reference == p->pin->reference;
            });
            if (!known) pukList.push_back(p);
        }
        if (!pukList.empty()) {
            cardList.clear();
            // Without the store, the PUKs whose states the probes above just got are not
            // asked again.
            answeredForOwnPass = !cacheOn && !askCard;
            if (cacheOn || (answeredForOwnPass && answeredStatesStand(getCacheId())))
                statusFromCache(pukList, cardList, true);
            else
                cardList = pukList;
            answeredForOwnPass = false;
            if (!cardList.empty()) {
                result = probeStatus(cardList, "Container is not Blocked | %ld");
                if (retransmitDue(result)) {
                    long u = transaction.release();
                    if (u != 0) MW_FAIL(u, "Reader cannot unlock");
                    MW_RETURN(MW_LOG_CONTROLLER, retransmitted(result, false, __func__, __LINE__,
                                                               [&] { return statusContainers(cardList, true, askCard); }));
                }
            }
        }
    }
    long u = transaction.release();
    if (u != 0) MW_FAIL(u, "Reader cannot unlock");
    MW_RETURN(MW_LOG_CONTROLLER, result);
}

long MW_Controller::readDataAllObjects(std::vector<container_ptr>& list, bool reread)
{
    MW_CALL(MW_LOG_CONTROLLER);
    if (long c = channelFrame(__func__, __LINE__)) return c;
    if (!cardReadByLibrary) MW_RETURN(MW_LOG_CONTROLLER, MW_LIB_ERROR_NOT_SUPPORTED);
    return runWithRetransmit(
        __func__, __LINE__, [&] { return cardController->readDataAllObjects(list, reread); },
        [&] { return readDataAllObjects(list, reread); });
}

long MW_Controller::readDataObjects(container_ptr& container, std::vector<MW_Object*> objects, bool reread)
{
    MW_CALL(MW_LOG_CONTROLLER);
    return runWithRetransmit(
        __func__, __LINE__, [&] { return cardController->readDataObjects(container, objects, reread); },
        [&] { return readDataObjects(container, objects, reread); });
}
