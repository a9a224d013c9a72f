#pragma once
// A virtual ZARN card in the rig's first vpcd reader, as the module's pcscd tests hold
// it: the card, its ZARN side and its link to vpcd.
#include <chrono>
#include <memory>
#include <string>

#include "pcsc_client.h"
#include "pkcs11.h"
#include "vcard.h"
#include "vpcd.h"
#include "zarn.h"

namespace {

constexpr uint16_t kPort = vcard::kFirstVpcdPort;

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
        return link->waitForPowerUp(std::chrono::seconds(20)) &&
               rig::waitForCard(reader, true, std::chrono::seconds(10));
    }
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
