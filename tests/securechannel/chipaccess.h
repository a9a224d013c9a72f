#pragma once
// The terminal side of a card connection for the tests: PACE and protected
// commands run against the OpenPACE chip of the virtual card (in process, or
// over any link that carries APDUs).
// Protection follows the controller's rules: while the channel is open every
// command is wrapped and every answer (bare status words included) is checked;
// a refused answer closes the channel.

#include "CardController/Protocols/pacecontroller.h"
#include "Protocols/securemessaging.h"
#include "pacechip.h"
#include "sc_testutil.h"

#include <functional>

class ChipAccess : public MW_PaceCardAccess {
public:
    using Link = std::function<Bytes(const Bytes&)>;

    ChipAccess(vcard_pace::PaceCard& card, MW_PaceController::pace_params& params)
        : link([&card](const Bytes& apdu) { return card.transmit(apdu); }), params(params)
    {
    }
    ChipAccess(Link link, MW_PaceController::pace_params& params) : link(std::move(link)), params(params) {}

    Link link;
    MW_PaceController::pace_params& params;
    bool channel = false;
    // Called with the index of the command and the card's answer on the wire.
    std::function<void(size_t, Bytes&)> tamper;
    size_t commands = 0;
    long lastUnwrap = 0;

    long selectMasterFile() override
    {
        MW_APDU c = command("00A4000C023F00");
        const long rc = sendApdu(c);
        return rc ? rc : (c.SW1 == 0x90 ? 0 : -1505);
    }

    long readCardAccess(std::vector<unsigned char>& content) override
    {
        MW_APDU select = command("00A4020C02011C");
        long rc = sendApdu(select);
        if (rc || select.SW1 != 0x90) return rc ? rc : -1505;
        content.clear();
        for (;;) {
            MW_APDU read;
            read.setCLA(0);
            read.setINS(0xB0);
            read.setP1(static_cast<unsigned char>(content.size() >> 8));
            read.setP2(static_cast<unsigned char>(content.size()));
            read.setLe(0);
            rc = sendApdu(read);
            if (rc || read.SW1 != 0x90) return rc ? rc : -1507;
            content.insert(content.end(), read.responseData.begin(), read.responseData.end());
            if (read.responseData.size() < 256) return 0;
        }
    }

    long sendApdu(MW_APDU& c) override
    {
        if (channel) {
            const long rc = MW_SecureMessaging::smProtectAPDU(&params, c);
            if (rc) return rc;
        }
        Bytes answer = link(plain(c.getAPDU_vector()));
        if (tamper) tamper(commands, answer);
        ++commands;
        MW_APDU received;
        if (!received.setResponseAPDU_vector(SBytes(answer))) return -1913;
        if (!channel) {
            c.clearResponseData();
            c.setResponseAPDU_vector(SBytes(answer));
            return 0;
        }
        MW_APDU opened;
        lastUnwrap = MW_SecureMessaging::smFreeAPDU(&params, received, opened);
        if (lastUnwrap) {
            channel = false;
            return lastUnwrap;
        }
        c.clearResponseData();
        c.setResponseData(opened.responseData);
        c.setSW1(opened.SW1);
        c.setSW2(opened.SW2);
        return 0;
    }

    long destroySecureConnection() override
    {
        channel = false;
        params.wipeSession();
        return 0;
    }

    long performSecureConnection(const SBytes& password, DRIVER::TYPE_PASSWORD type) override
    {
        const int rc = MW_PaceController::performPACE(this, password, type, &params);
        channel = rc == 0;
        return rc;
    }

    // PACE with a secret given as text.
    int open(const std::string& secret, DRIVER::TYPE_PASSWORD type)
    {
        return static_cast<int>(performSecureConnection(SBytes(Bytes(secret.begin(), secret.end())), type));
    }

    // Reads the whole protected file 01 01 through the channel, `chunk` bytes
    // a command (256: Le 00).
    long readProtectedFile(Bytes& out, size_t chunk = 256)
    {
        MW_APDU select = command("00A4020C020101");
        long rc = sendApdu(select);
        if (rc || select.SW1 != 0x90 || select.SW2 != 0x00) return rc ? rc : -1505;
        out.clear();
        for (;;) {
            MW_APDU read;
            read.setCLA(0);
            read.setINS(0xB0);
            read.setP1(static_cast<unsigned char>(out.size() >> 8));
            read.setP2(static_cast<unsigned char>(out.size()));
            read.setLe(chunk >= 256 ? 0 : static_cast<long>(chunk));
            rc = sendApdu(read);
            const bool endOfFile = read.SW1 == 0x62 && read.SW2 == 0x82;
            if (rc || (read.SW1 != 0x90 && !endOfFile)) return rc ? rc : -1507;
            out.insert(out.end(), read.responseData.begin(), read.responseData.end());
            if (endOfFile || read.responseData.size() < chunk) return 0;
        }
    }
};
