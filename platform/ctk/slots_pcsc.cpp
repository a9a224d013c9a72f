// Slots over pcsc-lite: a slot is a PC/SC reader, a card object a shared
// connection to the card in it, a session a PC/SC transaction.
#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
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

class PcscManager : public SlotManager, public std::enable_shared_from_this<PcscManager> {
public:
    ~PcscManager() override
    {
        if (context_) SCardReleaseContext(context_);
    }

    // The manager's context, established (again) when needed; 0 when pcscd is not there.
    SCARDCONTEXT context()
    {
        std::lock_guard<std::mutex> lock(mutex_);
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
        if (context_) SCardReleaseContext(context_);
        context_ = 0;
    }

    std::vector<std::string> slotNames() override
    {
        for (int attempt = 0; attempt < 2; ++attempt) {
            SCARDCONTEXT c = context();
            if (!c) return {};
            DWORD len = 0;
            LONG rv = SCardListReaders(c, nullptr, nullptr, &len);
            if (rv == SCARD_E_NO_READERS_AVAILABLE) return {};
            if (rv == SCARD_S_SUCCESS) {
                std::vector<char> buf(len + 1, '\0');
                rv = SCardListReaders(c, nullptr, buf.data(), &len);
                if (rv == SCARD_E_NO_READERS_AVAILABLE) return {};
                if (rv == SCARD_S_SUCCESS) {
                    std::vector<std::string> names;
                    size_t pos = 0;
                    while (pos < len && buf[pos] != '\0') {
                        std::string n(&buf[pos], strnlen(&buf[pos], len - pos));
                        pos += n.size() + 1;
                        names.push_back(n);
                    }
                    return names;
                }
            }
            dropContext();
        }
        return {};
    }

    void getSlotWithName(const std::string& name, std::function<void(std::shared_ptr<Slot>)> reply) override
    {
        auto self = shared_from_this();
        std::thread([self, name, reply]() {
            auto names = self->slotNames();
            if (std::find(names.begin(), names.end(), name) == names.end()) {
                reply(nullptr);
                return;
            }
            reply(std::make_shared<PcscSlot>(self, name));
        }).detach();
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
    std::mutex mutex_;
    std::mutex cardMutex_;
    SCARDCONTEXT context_ = 0;
    std::map<std::string, std::vector<std::weak_ptr<CardState>>> cards_;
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
    if (handle_) SCardDisconnect(handle_, SCARD_LEAVE_CARD);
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
