#pragma once
// One virtual card in a reader of the rig's pcscd (its vpcd port), put in by insert()
// and taken out by remove() or at the end, once pcscd has seen it go.
#include <chrono>
#include <memory>
#include <string>

#include "pcsc_client.h"
#include "vcard.h"
#include "vpcd.h"

namespace mgrtest {

struct InReader {
    InReader(const char* model, uint16_t port) : card(model), port(port) {}
    ~InReader() { remove(); }
    bool insert()
    {
        using namespace std::chrono_literals;
        reader = rig::readerForPort(port);
        // A card an earlier test took out a moment ago is seen gone first (rig::waitForEmptyReader).
        if (!rig::waitForEmptyReader(reader)) return false;
        link = std::make_unique<vcard::VpcdLink>(card, port);
        link->start();
        return link->waitForPowerUp(20s) && rig::waitForCard(reader, true, 20s);
    }
    void remove()
    {
        if (!link) return;
        link->stop();
        link.reset();
        rig::waitForCard(reader, false, std::chrono::seconds(10));
    }
    vcard::VirtualCard card;
    uint16_t port;
    std::string reader;
    std::unique_ptr<vcard::VpcdLink> link;
};

}  // namespace mgrtest
