#pragma once
// A virtual ZARN card in the rig's first vpcd reader, as the module's pcscd tests hold
// it: the card, its ZARN side and its link to vpcd.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "pcsc_client.h"
#include "pkcs11.h"
#include "vcard.h"
#include "vpcd.h"
#include "zarn.h"

namespace {

constexpr uint16_t kPort = vcard::kFirstVpcdPort;

namespace plugged {

// The reader's state as pcscd reports it now; false when it cannot be asked.
inline bool readerNow(const std::string& reader, SCARD_READERSTATE& st)
{
    SCARDCONTEXT ctx = 0;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS) return false;
    st = SCARD_READERSTATE{};
    st.szReader = reader.c_str();
    st.dwCurrentState = SCARD_STATE_UNAWARE;
    const LONG rv = SCardGetStatusChange(ctx, 0, &st, 1);
    SCardReleaseContext(ctx);
    return rv == SCARD_S_SUCCESS;
}

}  // namespace plugged

// pcscd's count of the insertions and removals it announced for the reader; -1 when
// it cannot be asked.
inline long readerEvents(const std::string& reader)
{
    SCARD_READERSTATE st;
    return plugged::readerNow(reader, st) ? static_cast<long>(st.dwEventState >> 16) : -1;
}

// Waits until pcscd has announced an insertion or a removal after `events`.
inline bool waitForEventAfter(const std::string& reader, long events, std::chrono::milliseconds timeout)
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    do {
        const long now = readerEvents(reader);
        if (now >= 0 && now != events) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

// The reader's state flags as pcscd reports them now.
inline std::string readerState(const std::string& reader)
{
    SCARD_READERSTATE st;
    if (!plugged::readerNow(reader, st)) return "not asked";
    std::string out;
    const std::pair<DWORD, const char*> flags[] = {
        {SCARD_STATE_UNKNOWN, "UNKNOWN"}, {SCARD_STATE_UNAVAILABLE, "UNAVAILABLE"}, {SCARD_STATE_EMPTY, "EMPTY"},
        {SCARD_STATE_PRESENT, "PRESENT"}, {SCARD_STATE_EXCLUSIVE, "EXCLUSIVE"},     {SCARD_STATE_INUSE, "INUSE"},
        {SCARD_STATE_MUTE, "MUTE"},       {SCARD_STATE_UNPOWERED, "UNPOWERED"}};
    for (const auto& f : flags)
        if (st.dwEventState & f.first) out += std::string(out.empty() ? "" : "|") + f.second;
    return out + " (events " + std::to_string(st.dwEventState >> 16) + ", ATR " + std::to_string(st.cbAtr) + " bytes)";
}

struct PluggedCard {
    explicit PluggedCard(const vcard::zarn::Config& config, const char* model = "KELVANOR_TOVU",
                         uint16_t vpcdPort = kPort)
        : card(model), port(vpcdPort)
    {
        side = vcard::zarn::install(card, config);
    }
    vcard::VirtualCard card;
    // The vpcd port of the reader it goes into.
    uint16_t port;
    std::shared_ptr<vcard::zarn::ZarnCard> side;
    std::unique_ptr<vcard::VpcdLink> link;

    bool plugIn(const std::string& reader)
    {
        if (!rig::waitForEmptyReader(reader)) {
            state = "an earlier card is still in the reader: " + readerState(reader);
            return false;
        }
        link = std::make_unique<vcard::VpcdLink>(card, port);
        link->start();
        const bool powered = link->waitForPowerUp(std::chrono::seconds(20));
        const bool listed = powered && rig::waitForCard(reader, true, std::chrono::seconds(10));
        if (!listed)
            state = "link: " + std::string(link->connected() ? "connected" : "not connected") +
                    (link->powered() ? ", powered" : ", not powered") + "; reader: " + readerState(reader);
        return listed;
    }
    // What the last plugIn that failed found (the link's and the reader's state).
    std::string state;
    // Takes the card out and waits until pcscd has seen it go. A card that pcscd's
    // reader poll has seen in (vpcd asked it for its ATR) must be seen gone by that poll
    // too: a reset that pcscd tried while the card was briefly out (a removal during a
    // command) shows the reader empty at once, but the reader poll, which never saw the
    // card go, would then not announce the next card put in, and the reader stays empty
    // with a card in it. So the removal is waited for as an event of pcscd's.
    bool pullOut(const std::string& reader)
    {
        if (!link) return true;
        const bool seenIn = link->powered();
        const long events = readerEvents(reader);
        link->stop();
        link.reset();
        if (seenIn && events >= 0 && !waitForEventAfter(reader, events, std::chrono::seconds(10))) {
            state = "no removal announced; reader: " + readerState(reader);
            return false;
        }
        return rig::waitForCard(reader, false, std::chrono::seconds(10));
    }
};

// The slot of the reader's container whose label names `label`; ~0 for none.
inline CK_SLOT_ID slotOfContainer(const std::string& reader, const std::string& label)
{
    for (const auto& entry : PKCS11::slot_map) {
        const auto& data = *entry.second;
        if (data.driver && data.driver->readerName() == reader && data.containerLabel.find(label) != std::string::npos)
            return entry.first;
    }
    return ~CK_SLOT_ID(0);
}

}  // namespace
