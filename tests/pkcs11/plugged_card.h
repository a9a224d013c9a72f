#pragma once
// A virtual ZARN card in the rig's first vpcd reader, as the module's pcscd tests hold
// it: the card, its ZARN side and its link to vpcd.
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "pcsc_client.h"
#include "pkcs11.h"
#include "vcard.h"
#include "vpcd.h"
#include "zarn.h"

namespace {

constexpr uint16_t kPort = vcard::kFirstVpcdPort;

// The reader's state flags as pcscd reports them now.
inline std::string readerState(const std::string& reader)
{
    SCARDCONTEXT ctx = 0;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS) return "no context";
    SCARD_READERSTATE st{};
    st.szReader = reader.c_str();
    st.dwCurrentState = SCARD_STATE_UNAWARE;
    const LONG rv = SCardGetStatusChange(ctx, 0, &st, 1);
    SCardReleaseContext(ctx);
    if (rv != SCARD_S_SUCCESS) return "SCardGetStatusChange " + std::to_string(rv);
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
    explicit PluggedCard(const vcard::zarn::Config& config, const char* model = "KELVANOR_TOVU") : card(model)
    {
        side = vcard::zarn::install(card, config);
    }
    vcard::VirtualCard card;
    std::shared_ptr<vcard::zarn::ZarnCard> side;
    std::unique_ptr<vcard::VpcdLink> link;

    bool plugIn(const std::string& reader)
    {
        link = std::make_unique<vcard::VpcdLink>(card, kPort);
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
    bool pullOut(const std::string& reader)
    {
        if (!link) return true;
        link->stop();
        link.reset();
        return rig::waitForCard(reader, false, std::chrono::seconds(10));
    }
};

// The slot of the reader's container whose label names `label`; ~0 for none.
inline CK_SLOT_ID slotOfContainer(const std::string& reader, const std::string& label)
{
    for (const auto& entry : PKCS11::slot_map) {
        const auto& data = *entry.second;
        if (data.driver && data.driver->readerName() == reader &&
            data.containerLabel.find(label) != std::string::npos)
            return entry.first;
    }
    return ~CK_SLOT_ID(0);
}

}  // namespace
