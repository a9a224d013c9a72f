// Slots over pcsc-lite: a slot is a PC/SC reader, a card object a shared
// connection to the card in it, a session a PC/SC transaction.
#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <optional>
#include <thread>

#include "ctk/slots.h"

namespace kelvanor {
namespace ctk {
namespace {

class PcscManager;

struct CardState {
    bool context = false;
};

class PcscCard : public SmartCard, public std::enable_shared_from_this<PcscCard> {
public:
    PcscCard(std::shared_ptr<PcscManager> m, std::string reader, SCARDHANDLE h, DWORD protocol,
             std::shared_ptr<CardState> state)
        : manager_(std::move(m)), reader_(std::move(reader)), handle_(h), protocol_(protocol), state_(std::move(state))
    {
    }
    ~PcscCard() override;

    bool valid() override;
    bool context() override;
    void setContext(bool value) override;
    void beginSession(std::function<void(int)> reply) override;
    void endSession() override;
    void transmitRequest(const std::vector<uint8_t>& command,
                         std::function<void(std::vector<uint8_t>, int)> reply) override;

private:
    // After a reset: renew the connection and empty the context. Caller holds mutex_.
    bool renewLocked();
    int mapError(LONG rv);

    std::shared_ptr<PcscManager> manager_;
    std::string reader_;
    std::mutex mutex_;
    SCARDHANDLE handle_;
    DWORD protocol_;
    std::shared_ptr<CardState> state_;
    bool removed_ = false;
    bool inSession_ = false;
    std::atomic<bool> beginPending_{false};
    std::atomic<bool> dropPendingBegin_{false};
    const pid_t pid_ = getpid();  // the process the handle belongs to
};

class PcscSlot : public Slot {
public:
    PcscSlot(std::shared_ptr<PcscManager> m, std::string name) : manager_(std::move(m)), name_(std::move(name)) {}
    std::string name() override { return name_; }
    int state() override;
    std::vector<uint8_t> atr() override;
    std::shared_ptr<SmartCard> makeSmartCard() override;

private:
    bool poll(DWORD& eventState, std::vector<uint8_t>& atr);
    std::shared_ptr<PcscManager> manager_;
    std::string name_;
};

// The reader that pcsc-lite reports a change of the reader list on.
constexpr const char* kPnpReader = "\\\\?PnP?\\Notification";

// The names pcsc-lite lists on a context: SCARD_S_SUCCESS with none when there is no reader.
LONG listReaders(SCARDCONTEXT c, std::vector<std::string>& names)
{
    names.clear();
    DWORD len = 0;
    LONG rv = SCardListReaders(c, nullptr, nullptr, &len);
    if (rv == SCARD_E_NO_READERS_AVAILABLE) return SCARD_S_SUCCESS;
    if (rv != SCARD_S_SUCCESS) return rv;
    std::vector<char> buf(len + 1, '\0');
    rv = SCardListReaders(c, nullptr, buf.data(), &len);
    if (rv == SCARD_E_NO_READERS_AVAILABLE) return SCARD_S_SUCCESS;
    if (rv != SCARD_S_SUCCESS) return rv;
    size_t pos = 0;
    while (pos < len && buf[pos] != '\0') {
        std::string n(&buf[pos], strnlen(&buf[pos], len - pos));
        pos += n.size() + 1;
        names.push_back(n);
    }
    return SCARD_S_SUCCESS;
}

// Results after which a context is of no more use: pcscd went (or was restarted).
bool contextLost(LONG rv)
{
    return rv == SCARD_E_NO_SERVICE || rv == SCARD_E_SERVICE_STOPPED || rv == SCARD_E_INVALID_HANDLE ||
           rv == SCARD_F_COMM_ERROR;
}

class PcscManager : public SlotManager, public std::enable_shared_from_this<PcscManager> {
public:
    ~PcscManager() override
    {
        // A forked child leaves its parent's contexts alone: they are the parent's
        // connections to pcscd.
        if (context_ && contextPid_ == getpid()) SCardReleaseContext(context_);
        if (waitContext_ && waitPid_ == getpid()) SCardReleaseContext(waitContext_);
    }

    // The manager's context, established (again) when needed; 0 when pcscd is not there.
    SCARDCONTEXT context()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (contextPid_ != getpid()) {
            // In a forked child the context is the parent's: forgotten, never released.
            context_ = 0;
            contextPid_ = getpid();
        }
        if (context_ && SCardIsValidContext(context_) != SCARD_S_SUCCESS) {
            SCardReleaseContext(context_);
            context_ = 0;
        }
        if (!context_) {
            SCARDCONTEXT c = 0;
            if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &c) == SCARD_S_SUCCESS) context_ = c;
        }
        return context_;
    }

    void dropContext()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (context_ && contextPid_ == getpid()) SCardReleaseContext(context_);
        context_ = 0;
    }

    std::vector<std::string> slotNames() override
    {
        for (int attempt = 0; attempt < 2; ++attempt) {
            SCARDCONTEXT c = context();
            if (!c) return {};
            std::vector<std::string> names;
            if (listReaders(c, names) == SCARD_S_SUCCESS) return names;
            dropContext();
        }
        return {};
    }

    // Answered at once on the caller's thread: a look at a slot costs no thread.
    void getSlotWithName(const std::string& name, std::function<void(std::shared_ptr<Slot>)> reply) override
    {
        auto names = slotNames();
        if (std::find(names.begin(), names.end(), name) == names.end()) {
            reply(nullptr);
            return;
        }
        reply(std::make_shared<PcscSlot>(shared_from_this(), name));
    }

    // One blocking SCardGetStatusChange on a context of its own over every reader and
    // the PnP reader: it returns when a card comes or goes in a reader, or a reader
    // comes or goes. The states it returned are what the next wait starts from, so a
    // change between two waits ends the next one at once; a reader the wait has not
    // seen yet starts unaware, which ends the wait at once too. Without pcscd (not
    // started, or gone: the wait's context is dropped and the slots are looked at
    // once more) it tries to reach pcscd again once a second.
    SlotWait waitForChange(std::chrono::milliseconds atMost) override
    {
        const bool forever = atMost == std::chrono::milliseconds::max();
        const auto until =
            forever ? std::chrono::steady_clock::time_point::max() : std::chrono::steady_clock::now() + atMost;
        for (;;) {
            SCARDCONTEXT c = 0;
            {
                std::unique_lock<std::mutex> lock(waitMutex_);
                if (waitPid_ != getpid()) {
                    // A forked child waits on a context of its own, never on its parent's.
                    waitContext_ = 0;
                    waitPid_ = getpid();
                }
                if (cancelPending_) {
                    cancelPending_ = false;
                    return SlotWait::CANCELED;
                }
                if (!waitContext_) {
                    SCARDCONTEXT fresh = 0;
                    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &fresh) != SCARD_S_SUCCESS) {
                        const auto next = std::min(until, std::chrono::steady_clock::now() + std::chrono::seconds(1));
                        waitCv_.wait_until(lock, next, [this] { return cancelPending_; });
                        if (!cancelPending_ && std::chrono::steady_clock::now() >= until) return SlotWait::TIMED_OUT;
                        continue;
                    }
                    waitContext_ = fresh;
                    known_.clear();
                    pnpState_.reset();
                }
                c = waitContext_;
            }

            std::vector<std::string> names;
            LONG rv = listReaders(c, names);
            if (rv != SCARD_S_SUCCESS) return failed(rv);
            std::vector<SCARD_READERSTATE> states(names.size() + 1);
            std::memset(states.data(), 0, states.size() * sizeof(SCARD_READERSTATE));
            states[0].szReader = kPnpReader;
            // pcsc-lite keeps the number of readers in the upper 16 bits of the PnP
            // reader's state: a list that is not what we know ends the wait at once.
            states[0].dwCurrentState = pnpState_ ? *pnpState_ : static_cast<DWORD>(names.size() << 16);
            for (size_t i = 0; i < names.size(); ++i) {
                states[i + 1].szReader = names[i].c_str();
                auto it = known_.find(names[i]);
                states[i + 1].dwCurrentState = it == known_.end() ? SCARD_STATE_UNAWARE : it->second;
            }
            DWORD timeout = INFINITE;
            if (!forever) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
                timeout = static_cast<DWORD>(std::max<int64_t>(0, std::min<int64_t>(left.count(), 0x7FFFFFFF)));
            }
            rv = SCardGetStatusChange(c, timeout, states.data(), static_cast<DWORD>(states.size()));
            if (rv == SCARD_E_CANCELLED) {
                std::lock_guard<std::mutex> lock(waitMutex_);
                cancelPending_ = false;
                return SlotWait::CANCELED;
            }
            if (rv == SCARD_E_TIMEOUT) {
                if (!forever) return SlotWait::TIMED_OUT;
                continue;
            }
            if (rv == SCARD_S_SUCCESS) {
                std::lock_guard<std::mutex> lock(waitMutex_);
                known_.clear();
                for (size_t i = 0; i < names.size(); ++i)
                    known_[names[i]] = states[i + 1].dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
                pnpState_ = states[0].dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
                failures_ = 0;
                return SlotWait::CHANGED;
            }
            return failed(rv);
        }
    }

    void cancelWait() override
    {
        std::lock_guard<std::mutex> lock(waitMutex_);
        cancelPending_ = true;
        waitCv_.notify_all();
        if (waitContext_ && waitPid_ == getpid()) SCardCancel(waitContext_);
    }

    // Card objects of one reader in this process: a session opened by one empties
    // the context of the others.
    std::shared_ptr<CardState> registerCard(const std::string& reader)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto s = std::make_shared<CardState>();
        auto& list = cards_[reader];
        list.erase(std::remove_if(list.begin(), list.end(), [](auto& w) { return w.expired(); }), list.end());
        list.push_back(s);
        return s;
    }
    void sessionOpened(const std::string& reader, const std::shared_ptr<CardState>& by)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& w : cards_[reader]) {
            auto s = w.lock();
            if (s && s != by) s->context = false;
        }
    }
    std::mutex& cardMutex() { return cardMutex_; }

private:
    // A listing or a wait that failed: the caller looks at the slots again. When pcscd
    // went, the wait's context and the manager's are dropped first (the slots are
    // none now). A reader that went between the listing and the wait fails once; a
    // failure that comes again costs one look a second, not a spin.
    SlotWait failed(LONG rv)
    {
        std::unique_lock<std::mutex> lock(waitMutex_);
        if (contextLost(rv)) {
            if (waitContext_ && waitPid_ == getpid()) SCardReleaseContext(waitContext_);
            waitContext_ = 0;
            lock.unlock();
            dropContext();
            lock.lock();
        }
        if (++failures_ > 1) waitCv_.wait_for(lock, std::chrono::seconds(1), [this] { return cancelPending_; });
        return SlotWait::CHANGED;
    }

    std::mutex mutex_;
    std::mutex cardMutex_;
    SCARDCONTEXT context_ = 0;
    std::map<std::string, std::vector<std::weak_ptr<CardState>>> cards_;
    pid_t contextPid_ = getpid();  // the process context_ belongs to

    // The watch: its own context, so that the blocking wait holds up no other call.
    std::mutex waitMutex_;
    std::condition_variable waitCv_;
    bool cancelPending_ = false;
    SCARDCONTEXT waitContext_ = 0;
    pid_t waitPid_ = getpid();  // the process waitContext_ belongs to
    std::map<std::string, DWORD> known_;
    std::optional<DWORD> pnpState_;
    int failures_ = 0;  // waits that failed since the last that did not
};

bool PcscSlot::poll(DWORD& eventState, std::vector<uint8_t>& atr)
{
    SCARDCONTEXT c = manager_->context();
    if (!c) return false;
    SCARD_READERSTATE rs;
    std::memset(&rs, 0, sizeof rs);
    rs.szReader = name_.c_str();
    rs.dwCurrentState = SCARD_STATE_UNAWARE;
    LONG rv = SCardGetStatusChange(c, 0, &rs, 1);
    if (rv != SCARD_S_SUCCESS && rv != SCARD_E_TIMEOUT) return false;
    eventState = rs.dwEventState;
    atr.assign(rs.rgbAtr, rs.rgbAtr + std::min<DWORD>(rs.cbAtr, sizeof rs.rgbAtr));
    return true;
}

int PcscSlot::state()
{
    DWORD ev = 0;
    std::vector<uint8_t> atr;
    if (!poll(ev, atr)) return SLOT_MISSING;
    if (ev & (SCARD_STATE_UNKNOWN | SCARD_STATE_UNAVAILABLE)) return SLOT_MISSING;
    if (ev & SCARD_STATE_PRESENT) return (ev & SCARD_STATE_MUTE) ? SLOT_MUTE_CARD : SLOT_VALID_CARD;
    return SLOT_EMPTY;
}

std::vector<uint8_t> PcscSlot::atr()
{
    DWORD ev = 0;
    std::vector<uint8_t> atr;
    if (!poll(ev, atr) || !(ev & SCARD_STATE_PRESENT)) return {};
    return atr;
}

std::shared_ptr<SmartCard> PcscSlot::makeSmartCard()
{
    SCARDCONTEXT c = manager_->context();
    if (!c) return nullptr;
    SCARDHANDLE h = 0;
    DWORD protocol = 0;
    LONG rv = SCardConnect(c, name_.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &h, &protocol);
    if (rv != SCARD_S_SUCCESS) return nullptr;
    return std::make_shared<PcscCard>(manager_, name_, h, protocol, manager_->registerCard(name_));
}

PcscCard::~PcscCard()
{
    // In a forked child the handle is the parent's connection: left to the parent.
    if (handle_ && pid_ == getpid()) SCardDisconnect(handle_, SCARD_LEAVE_CARD);
}

bool PcscCard::renewLocked()
{
    DWORD protocol = 0;
    LONG rv =
        SCardReconnect(handle_, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_LEAVE_CARD, &protocol);
    state_->context = false;
    inSession_ = false;
    if (rv != SCARD_S_SUCCESS) {
        removed_ = true;
        return false;
    }
    protocol_ = protocol;
    return true;
}

int PcscCard::mapError(LONG rv)
{
    switch (rv) {
        case SCARD_S_SUCCESS: return ERR_NONE;
        case SCARD_W_REMOVED_CARD:
        case SCARD_E_NO_SMARTCARD:
        case SCARD_E_READER_UNAVAILABLE:
        case SCARD_E_NO_SERVICE:
        case SCARD_E_SERVICE_STOPPED: removed_ = true; return ERR_TOKEN_NOT_FOUND;
        case SCARD_E_INVALID_PARAMETER:
        case SCARD_E_INSUFFICIENT_BUFFER: return ERR_BAD_PARAMETER;
        case SCARD_E_NOT_TRANSACTED:
        case SCARD_W_RESET_CARD:
        default: return ERR_COMMUNICATION;
    }
}

bool PcscCard::valid()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (removed_) return false;
    char name[256];
    DWORD nameLen = sizeof name, state = 0, protocol = 0, atrLen = MAX_ATR_SIZE;
    BYTE atr[MAX_ATR_SIZE];
    LONG rv = SCardStatus(handle_, name, &nameLen, &state, &protocol, atr, &atrLen);
    if (rv == SCARD_W_RESET_CARD) return renewLocked();
    if (rv != SCARD_S_SUCCESS) {
        mapError(rv);
        removed_ = true;
        return false;
    }
    return true;
}

bool PcscCard::context()
{
    std::lock_guard<std::mutex> lock(manager_->cardMutex());
    return state_->context;
}

void PcscCard::setContext(bool value)
{
    std::lock_guard<std::mutex> lock(manager_->cardMutex());
    state_->context = value;
}

void PcscCard::beginSession(std::function<void(int)> reply)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        beginPending_ = true;
        dropPendingBegin_ = false;
    }
    auto self = shared_from_this();
    std::thread([self, reply]() {
        int result;
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            LONG rv = SCardBeginTransaction(self->handle_);
            if (rv == SCARD_W_RESET_CARD && self->renewLocked()) rv = SCardBeginTransaction(self->handle_);
            result = self->mapError(rv);
            if (result == ERR_NONE) self->inSession_ = true;
            self->beginPending_ = false;
            if (result == ERR_NONE && self->dropPendingBegin_) {
                // The caller stopped waiting and ended the session it never got.
                SCardEndTransaction(self->handle_, SCARD_LEAVE_CARD);
                self->inSession_ = false;
                result = ERR_COMMUNICATION;
            }
        }
        if (result == ERR_NONE) {
            std::lock_guard<std::mutex> lock(self->manager_->cardMutex());
            self->manager_->sessionOpened(self->reader_, self->state_);
        }
        reply(result);
    }).detach();
}

void PcscCard::endSession()
{
    // A begin still blocked in pcsc-lite lets go of its transaction once it returns.
    dropPendingBegin_ = true;
    if (beginPending_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (inSession_) SCardEndTransaction(handle_, SCARD_LEAVE_CARD);
    inSession_ = false;
}

void PcscCard::transmitRequest(const std::vector<uint8_t>& command,
                               std::function<void(std::vector<uint8_t>, int)> reply)
{
    auto self = shared_from_this();
    std::thread([self, command, reply]() {
        std::vector<uint8_t> response(65538 + 2, 0);
        int error;
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            if (command.empty()) {
                error = ERR_BAD_PARAMETER;
            } else {
                const SCARD_IO_REQUEST* pci = self->protocol_ == SCARD_PROTOCOL_T0   ? SCARD_PCI_T0
                                              : self->protocol_ == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1
                                                                                     : SCARD_PCI_RAW;
                DWORD len = static_cast<DWORD>(response.size());
                LONG rv = SCardTransmit(self->handle_, pci, command.data(), static_cast<DWORD>(command.size()), nullptr,
                                        response.data(), &len);
                if (rv == SCARD_W_RESET_CARD) {
                    self->renewLocked();
                    error = ERR_COMMUNICATION;
                } else {
                    error = self->mapError(rv);
                }
                if (error == ERR_NONE) {
                    response.resize(len);
                } else {
                    std::fill(response.begin(), response.end(), 0);
                    response.clear();
                }
            }
        }
        reply(response, error);
        std::fill(response.begin(), response.end(), 0);
    }).detach();
}

}  // namespace

std::shared_ptr<SlotManager> makePcscManager()
{
    return std::make_shared<PcscManager>();
}

}  // namespace ctk
}  // namespace kelvanor
