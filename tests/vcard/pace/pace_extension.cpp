// The "pace" extension of the virtual card: EF.CardAccess in the MF, PACE
// commands answered by the OpenPACE chip, and its secure messaging as the
// card's secure channel once PACE has succeeded.
//
// The chip's parameters come from KELVANOR_VCARD_PACE="<cipher>:<domain>:<CAN>"
// (default "2:13:123456": AES-128 on brainpoolP256r1, CAN 123456).

#include "pacechip.h"
#include "vcard.h"

#include <cstdlib>
#include <memory>
#include <sstream>

namespace vcard_pace {

namespace {

// The variable counts only when all three parts are present, so "2:13" or "2:13:" leaves every
// default in place. The last part is read to the end of the line, which lets a CAN contain colons:
// "2:13:12:34" gives "12:34".
ChipConfig configFromEnvironment()
{
    ChipConfig config;
    config.secrets[2] = "123456";
    if (const char* text = std::getenv("KELVANOR_VCARD_PACE")) {
        std::istringstream in(text);
        std::string cipher, domain, can;
        if (std::getline(in, cipher, ':') && std::getline(in, domain, ':') && std::getline(in, can)) {
            config.cipher = std::atoi(cipher.c_str());
            config.domain = std::atoi(domain.c_str());
            config.secrets[2] = can;
        }
    }
    return config;
}

bool isPaceCommand(const vcard::Command& c)
{
    return (c.ins == 0x22 && c.p1 == 0xC1 && c.p2 == 0xA4) || (c.ins == 0x86 && c.p1 == 0x00 && c.p2 == 0x00);
}

class PaceChannel : public vcard::SecureChannel {
public:
    explicit PaceChannel(std::shared_ptr<PaceChip> chip) : chip(std::move(chip)) {}

    std::variant<Unwrapped, vcard::Bytes> unwrap(vcard::VirtualCard&, const vcard::Command& received) override
    {
        if (!received.secureMessaging()) {
            // The channel ends before the command is even looked at, so any plain command costs
            // the session. Only a PACE command then goes on, marked as unprotected; the rest get
            // 69 88.
            chip->closeChannel();
            if (isPaceCommand(received)) return Unwrapped{received, false};  // a new PACE run replaces the channel
            return vcard::Bytes{0x69, 0x88};
        }
        Bytes plain, error;
        if (!chip->unwrap(received.encode(), plain, error)) return error;
        auto command = vcard::Command::parse(plain);
        // When chip->unwrap fails it has already closed the channel, but here it succeeded, so
        // this branch has to close it itself.
        if (!command) {
            chip->closeChannel();
            return vcard::Bytes{0x69, 0x88};
        }
        return Unwrapped{*command, true};
    }

    vcard::Bytes wrap(vcard::VirtualCard&, const vcard::Command&, const vcard::Bytes& answer) override
    {
        return chip->wrap(answer);
    }

private:
    std::shared_ptr<PaceChip> chip;
};

class PaceHandler : public vcard::CommandHandler {
public:
    explicit PaceHandler(std::shared_ptr<PaceChip> chip) : chip(std::move(chip)) {}

    std::optional<vcard::Bytes> handle(vcard::VirtualCard& card, const vcard::Command& command) override
    {
        if (!isPaceCommand(command) || command.secureMessaging()) return std::nullopt;
        auto answer = chip->handle(command.encode());
        // The chip reports an open channel once the fourth step has succeeded. Handler and channel
        // share one chip, so both see the same keys and counter.
        if (answer && chip->channelOpen()) card.setSecureChannel(std::make_shared<PaceChannel>(chip));
        return answer;
    }

    void onReset() override { chip->closeChannel(); }

    // General Authenticate steps arrive with the chaining bit set (10 86 00 00), yet each one
    // needs its own answer and must not be collected into one long command.
    bool takesChainPieces(const vcard::Command& piece) const override { return piece.ins == 0x86; }

private:
    std::shared_ptr<PaceChip> chip;
};

}  // namespace

void installPace(vcard::VirtualCard& card, const ChipConfig& config)
{
    auto chip = std::make_shared<PaceChip>(config);
    auto guard = card.lock();
    // A card that already has this file keeps its own content.
    if (!card.fs().find("3F00/011C")) card.fs().addEF("3F00/011C", chip->cardAccess());
    card.addHandler(std::make_shared<PaceHandler>(chip));
}

static vcard::ExtensionRegistrar registrar("pace", [](vcard::VirtualCard& card) {
    installPace(card, configFromEnvironment());
});

}  // namespace vcard_pace
