// A small PC/SC client for tests that run on the rig's pcscd: which reader a vpcd port is,
// waiting until pcscd sees a card come or go, and a plain connection for raw APDUs.
#pragma once

#include <winscard.h>
#include <wintypes.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace rig {

using Bytes = std::vector<uint8_t>;

// Reader name of a vpcd port of the rig (its historic port 35963 .. 35966 or this run's, see
// testkit/rig.h); empty for any other port.
std::string readerForPort(uint16_t port);

// Names of the readers pcscd lists now (empty when there are none or pcscd is not running).
std::vector<std::string> listReaders();

// Waits until `reader` reports a card present (present = true) or no card (false).
bool waitForCard(const std::string& reader, bool present, std::chrono::milliseconds timeout);

// Waits until `reader` reports no card: before a test puts its own card in, and after it
// took its card out at its end. pcscd polls a reader every 400 ms, and a card whose link an
// earlier test closed a moment ago, followed by the next card before that poll, is never
// seen to go (pcscd goes on showing the first card's ATR for the second).
inline bool waitForEmptyReader(const std::string& reader)
{
    return waitForCard(reader, false, std::chrono::seconds(20));
}

// The ATR pcscd reports for the card in `reader` (empty when no card).
Bytes readerAtr(const std::string& reader);

// One SCardConnect'ed card.
class Connection {
public:
    Connection();
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    LONG connect(const std::string& reader, DWORD shareMode = SCARD_SHARE_SHARED,
                 DWORD protocols = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1);
    LONG reconnect(DWORD initialization = SCARD_LEAVE_CARD);
    LONG disconnect(DWORD disposition = SCARD_LEAVE_CARD);
    // Sends one APDU; the answer (data + SW) in `response`.
    LONG transmit(const Bytes& command, Bytes& response);
    // SCardBeginTransaction / SCardEndTransaction: the card is this connection's only.
    LONG beginTransaction();
    LONG endTransaction(DWORD disposition = SCARD_LEAVE_CARD);
    // SCardStatus: state and ATR.
    LONG status(DWORD& state, Bytes& atr);
    DWORD protocol() const { return protocol_; }

private:
    SCARDCONTEXT ctx_ = 0;
    SCARDHANDLE card_ = 0;
    DWORD protocol_ = 0;
};

}  // namespace rig
