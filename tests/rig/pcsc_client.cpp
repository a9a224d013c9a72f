/*
 * Asks pcscd which readers it has, whether a card is in one and what its ATR is, and exchanges
 * commands with a card. The free functions that talk to pcscd open a context for the one call and
 * release it on return, so they share no state. A Connection instead keeps one context for its
 * lifetime and at most one card handle in it. Its card calls need a successful connect first and
 * otherwise return SCARD_E_INVALID_HANDLE.
 */
#include "pcsc_client.h"

#include <pcsclite.h>

#include <algorithm>
#include <thread>

#include "rig.h"

namespace rig {

namespace {

// Check rv before using ctx; the context is released only if it was established.
struct Context {
    SCARDCONTEXT ctx = 0;
    LONG rv;
    Context() { rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx); }
    ~Context()
    {
        if (rv == SCARD_S_SUCCESS) SCardReleaseContext(ctx);
    }
};

// Asks for the length first, then for the names, which come back NUL-ended with an empty one last:
// "A\0B\0\0" is read at offsets 0 and 2 and stops at 4. A failure of either call gives an empty
// list.
std::vector<std::string> readers(SCARDCONTEXT ctx)
{
    DWORD len = 0;
    if (SCardListReaders(ctx, nullptr, nullptr, &len) != SCARD_S_SUCCESS || len == 0) return {};
    std::string buf(len, '\0');
    if (SCardListReaders(ctx, nullptr, buf.data(), &len) != SCARD_S_SUCCESS) return {};
    std::vector<std::string> out;
    for (size_t i = 0; i < buf.size() && buf[i];) {
        std::string name(buf.c_str() + i);
        i += name.size() + 1;
        out.push_back(name);
    }
    return out;
}

}  // namespace

// Empty when the port belongs to none of the rig's readers.
std::string readerForPort(uint16_t port)
{
    const int reader = testkit::rigReaderOf(port);
    return reader < 0 ? std::string() : testkit::rigReaderName(static_cast<unsigned>(reader));
}

std::vector<std::string> listReaders()
{
    Context c;
    if (c.rv != SCARD_S_SUCCESS) return {};
    return readers(c.ctx);
}

bool waitForCard(const std::string& reader, bool present, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Context c;
    if (c.rv != SCARD_S_SUCCESS) return false;
    SCARD_READERSTATE st{};
    st.szReader = reader.c_str();
    // UNAWARE makes the first call report the present state at once, so a card already in or out
    // counts without a new event.
    st.dwCurrentState = SCARD_STATE_UNAWARE;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) return false;
        // Waits in slices of at most 500 ms: with 1200 ms and no event, 500, 500 and about 200.
        LONG rv = SCardGetStatusChange(c.ctx, static_cast<DWORD>(std::min<long>(left.count(), 500)), &st, 1);
        if (rv == SCARD_S_SUCCESS) {
            const DWORD s = st.dwEventState;
            // A mute card counts as absent, while an unknown reader below satisfies neither wait.
            const bool isPresent = (s & SCARD_STATE_PRESENT) && !(s & SCARD_STATE_MUTE);
            if (!(s & SCARD_STATE_UNKNOWN) && isPresent == present) return true;
            // Handing back the state just seen makes the next call block until it changes.
            st.dwCurrentState = s & ~SCARD_STATE_CHANGED;
        } else if (rv != SCARD_E_TIMEOUT) {
            // The reader may not be listed yet: try again shortly.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            st.dwCurrentState = SCARD_STATE_UNAWARE;
        }
    }
}

Bytes readerAtr(const std::string& reader)
{
    Context c;
    if (c.rv != SCARD_S_SUCCESS) return {};
    SCARD_READERSTATE st{};
    st.szReader = reader.c_str();
    st.dwCurrentState = SCARD_STATE_UNAWARE;
    // Timeout 0 takes a snapshot without waiting.
    if (SCardGetStatusChange(c.ctx, 0, &st, 1) != SCARD_S_SUCCESS || !(st.dwEventState & SCARD_STATE_PRESENT))
        return {};
    return Bytes(st.rgbAtr, st.rgbAtr + st.cbAtr);
}

Connection::Connection()
{
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx_) != SCARD_S_SUCCESS) ctx_ = 0;
}

Connection::~Connection()
{
    // The card handle goes before the context it belongs to.
    disconnect();
    if (ctx_) SCardReleaseContext(ctx_);
}

LONG Connection::connect(const std::string& reader, DWORD shareMode, DWORD protocols)
{
    if (!ctx_) return SCARD_E_NO_SERVICE;
    // Drops any earlier card, whose handle would otherwise be overwritten.
    disconnect();
    return SCardConnect(ctx_, reader.c_str(), shareMode, protocols, &card_, &protocol_);
}

LONG Connection::reconnect(DWORD initialization)
{
    if (!card_) return SCARD_E_INVALID_HANDLE;
    // Always shared, whatever mode connect used; the protocol may change, and transmit relies on
    // the new value.
    return SCardReconnect(card_, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, initialization, &protocol_);
}

LONG Connection::beginTransaction()
{
    return card_ ? SCardBeginTransaction(card_) : SCARD_E_INVALID_HANDLE;
}

LONG Connection::endTransaction(DWORD disposition)
{
    return card_ ? SCardEndTransaction(card_, disposition) : SCARD_E_INVALID_HANDLE;
}

LONG Connection::disconnect(DWORD disposition)
{
    if (!card_) return SCARD_S_SUCCESS;
    LONG rv = SCardDisconnect(card_, disposition);
    // Forgotten even if the call failed, so a repeated disconnect returns success.
    card_ = 0;
    return rv;
}

LONG Connection::transmit(const Bytes& command, Bytes& response)
{
    if (!card_) return SCARD_E_INVALID_HANDLE;
    const SCARD_IO_REQUEST* pci = protocol_ == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
    // Room for the longest extended response: 65536 data bytes and 2 status bytes.
    Bytes buf(65538);
    DWORD len = static_cast<DWORD>(buf.size());
    LONG rv = SCardTransmit(card_, pci, command.data(), static_cast<DWORD>(command.size()), nullptr, buf.data(), &len);
    response.assign(buf.begin(), buf.begin() + (rv == SCARD_S_SUCCESS ? len : 0));
    return rv;
}

LONG Connection::status(DWORD& state, Bytes& atr)
{
    if (!card_) return SCARD_E_INVALID_HANDLE;
    char name[256];
    DWORD nameLen = sizeof name, proto = 0, atrLen = MAX_ATR_SIZE;
    BYTE buf[MAX_ATR_SIZE];
    LONG rv = SCardStatus(card_, name, &nameLen, &state, &proto, buf, &atrLen);
    atr.assign(buf, buf + (rv == SCARD_S_SUCCESS ? atrLen : 0));
    return rv;
}

}  // namespace rig
